// SPDX-License-Identifier: MIT
#include "process/stop.h"

#include "library/device.h"

std::atomic<unsigned> stop_requests{0};

namespace {

// The requests that exchanges have ended with, and so no longer stop one.
std::atomic<unsigned> stop_spent{0};

// The exchanges in flight in the process: one that starts beside others
// stops only for requests made from then on, as those made before were
// meant for the others alone.
std::atomic<unsigned> exchanges_in_flight{0};

// The requests this thread's exchange does not stop for: those already
// spent when it began, or, begun beside others, all made before it. It
// stops for any made since.
thread_local bool in_exchange = false;
thread_local unsigned spent_at_start = 0;
// This thread's exchanges belong to a group that began when the requests
// spent were group_spent.
thread_local bool in_group = false;
thread_local unsigned group_spent = 0;

} // namespace

StopWindow::StopWindow()
{
    const bool beside_others = exchanges_in_flight.fetch_add(1) > 0;
    spent_at_start = in_group ? group_spent : beside_others ? stop_requests.load() : stop_spent.load();
    in_exchange = true;
}

// Several may end at once, so the count of spent ones only ever grows.
StopWindow::~StopWindow()
{
    const unsigned now = stop_requests.load();
    unsigned spent = stop_spent.load();
    while (static_cast<int>(now - spent) > 0 && !stop_spent.compare_exchange_weak(spent, now)) {
    }
    exchanges_in_flight.fetch_sub(1);
    in_exchange = false;
}

unsigned stop_group_begin() { return exchanges_in_flight.load() > 0 ? stop_requests.load() : stop_spent.load(); }

void stop_group_join(unsigned begun)
{
    in_group = true;
    group_spent = begun;
}

bool stop_requested()
{
    return stop_requests.load() != (in_exchange ? spent_at_start : in_group ? group_spent : stop_spent.load());
}

extern "C" void dev_request_stop(void) { stop_requests.fetch_add(1); }
