// SPDX-License-Identifier: MIT
#include "exchange/wait.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <libusb.h>
#include <poll.h>

#include "finding/device_list.h"
#include "exchange/exchange_params.h"
#include "finding/find.h"
#include "exchange/messages.h"
#include "finding/listing.h"
#include "finding/naming.h"
#include "process/stop.h"
#include "finding/sysfs.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits until it is time to look again: 0 after an event that may concern
// the reader p is after, or once UDEV_LOOK_EVERY has passed (where udev
// runs: its events may never reach this process) or NO_UDEV_LOOK_EVERY
// (where it does not); LIBUSB_ERROR_TIMEOUT once until has passed;
// LIBUSB_ERROR_INTERRUPTED for a stop request. Wakes up at least every
// STOP_WAKE_UP_US to look for a stop request that interrupted nothing.
int next_look(DeviceEvents &events, const ExchangeParams &p, Clock::time_point until)
{
    const bool udev = events.udev_runs();
    const auto look_at = Clock::now() + (udev ? UDEV_LOOK_EVERY : NO_UDEV_LOOK_EVERY);
    const auto nap = std::chrono::milliseconds(STOP_WAKE_UP_US / 1000);
    for (;;) {
        if (stop_requested())
            return LIBUSB_ERROR_INTERRUPTED;
        const auto now = Clock::now();
        if (now >= until)
            return LIBUSB_ERROR_TIMEOUT;
        if (now >= look_at)
            return 0;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(until, look_at) - now);
        pollfd pfd{events.fd(), POLLIN, 0};
        const int r = poll(&pfd, 1, static_cast<int>(std::min(left, nap).count()));
        if (r < 0 && errno != EINTR)
            return LIBUSB_ERROR_IO;
        if (r > 0 && events.concern(p.selector, p.criteria))
            return 0;
    }
}

} // namespace

bool wait_valid(int wait)
{
    return wait == WAIT_NONE || wait == WAIT_FOREVER || (wait > 0 && wait <= WAIT_SECONDS_MAX);
}

int until_there(const ExchangeParams &p, int (*look)(void *ctx, const ExchangeParams &q), void *ctx)
{
    if (p.wait == WAIT_NONE)
        return look(ctx, p);
    // Listening before the first look: nothing that comes after it is missed.
    DeviceEvents events;
    const auto until = p.wait == WAIT_FOREVER ? Clock::time_point::max() : Clock::now() + std::chrono::seconds(p.wait);
    ExchangeParams q = p;
    q.looking = true;
    for (bool first = true;; first = false) {
        const int r = look(ctx, q);
        // What the look wrote is the exchange's, line ends and all.
        p.line_open = q.line_open;
        if (r != NOT_THERE_YET)
            return r;
        if (first) {
            if (events.udev_runs() && events.fd() >= 0)
                step(p, "no reader there yet: waiting for udev to tell of one, and looking again every %lld ms",
                     static_cast<long long>(UDEV_LOOK_EVERY.count()));
            else
                step(p, "no reader there yet, and udev does not run here: looking again every %lld ms",
                     static_cast<long long>(NO_UDEV_LOOK_EVERY.count()));
        }
        const int next = next_look(events, p, until);
        if (next == LIBUSB_ERROR_TIMEOUT)
            return look(ctx, p);
        if (next < 0)
            return next;
    }
}

namespace {

struct Listing {
    int vid;
    int pid;
    const Criteria &criteria;
    const ExchangeParams &not_found; // what "Device not found" says was looked for
};

int look_for_listing(void *ctx, const ExchangeParams &q)
{
    const auto &l = *static_cast<const Listing *>(ctx);
    const UsbSession usb;
    if (usb.rc < 0)
        return usb.rc;
    const int r = any_listed(l.vid, l.pid, l.criteria);
    if (r < 0)
        return r;
    if (r == 1)
        return 0;
    if (q.looking)
        return NOT_THERE_YET;
    say_not_found(l.not_found);
    return LIBUSB_ERROR_NO_DEVICE;
}

} // namespace

int wait_for_listing(int vid, int pid, const Criteria &criteria, int wait)
{
    if (wait == WAIT_NONE)
        return 0;
    char selector[64];
    format_selector(selector, sizeof selector, vid, pid);
    ExchangeParams not_found;
    not_found.selector = selector;
    not_found.criteria = criteria;
    // A pid of -1 lists every product of the vendor: the events of any of
    // them may bring one.
    char vendor[64];
    std::snprintf(vendor, sizeof vendor, "vid_%04x:", static_cast<unsigned>(vid));
    ExchangeParams p = not_found;
    p.selector = pid == -1 ? vendor : selector;
    p.wait = wait;
    Listing listing{vid, pid, criteria, not_found};
    return until_there(p, look_for_listing, &listing);
}
