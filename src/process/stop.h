// SPDX-License-Identifier: MIT
// The requests to stop (dev_request_stop, in device.h), and which of them
// an exchange stops for. Not public.
#ifndef QUODLIN_STOP_H
#define QUODLIN_STOP_H

#include <atomic>

// The requests to stop, counted by dev_request_stop: the one piece of state
// a signal handler may touch. Atomic rather than volatile sig_atomic_t, as
// the handler may run on libusb's thread while an exchange reads the count
// on its own. An exchange stops for every request made since it began, and
// one that begins with none other in flight also for those made since the
// last one some exchange ended with: so several exchanges in flight at once
// (threads of one caller) all stop for one request, a request made while
// none runs stops the next to start, and one made for the exchanges in
// flight spares an exchange begun after it.
extern std::atomic<unsigned> stop_requests;
static_assert(std::atomic<unsigned>::is_always_lock_free, "a signal handler may only touch a lock-free atomic");

// Whether this thread's exchange has been asked to stop; outside an
// exchange, whether a request is waiting for the next one.
bool stop_requested();

// Exchanges started together, one a thread, stop as one: each for every
// request made since the group began, however late it starts itself (an
// exchange begun beside others would otherwise spare itself the requests
// made before it). stop_group_begin gives what the group's threads pass to
// stop_group_join, before their exchange; stop_requested then answers for
// the group on such a thread outside an exchange too.
unsigned stop_group_begin();
void stop_group_join(unsigned begun);

// How often a wait for the reader or for stdout wakes up to look for a stop
// request that landed just before the wait began, or on libusb's thread.
constexpr long STOP_WAKE_UP_US = 100000;

// One exchange in flight on this thread, from its start to its end: which
// requests it stops for. At its end, however it ends, the requests made so
// far are spent. Each thread runs one exchange at a time.
struct StopWindow {
    StopWindow();
    StopWindow(const StopWindow &) = delete;
    StopWindow &operator=(const StopWindow &) = delete;
    ~StopWindow();
};

#endif
