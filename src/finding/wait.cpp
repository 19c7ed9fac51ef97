// SPDX-License-Identifier: MIT
#include "finding/wait.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <libusb.h>
#include <poll.h>

#include "process/process.h"

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

bool wait_valid(int wait)
{
    return wait == WAIT_NONE || wait == WAIT_FOREVER || (wait > 0 && wait <= WAIT_SECONDS_MAX);
}

// events_ is declared first, so listening starts before the deadline is taken. selector and
// criteria are kept by pointer and reference, so both must outlive this object.
ReaderWait::ReaderWait(int wait, const char *selector, const Criteria &criteria)
    : until_(wait == WAIT_FOREVER ? Clock::time_point::max() : Clock::now() + std::chrono::seconds(wait)),
      selector_(selector), criteria_(criteria)
{
}

bool ReaderWait::hears_udev() const { return events_.udev_runs() && events_.fd() >= 0; }

bool ReaderWait::concerns(const EventDevice &d) const
{
    // What sysfs no longer tells (it went at once) is not held against it.
    if (!d.known)
        return true;
    char name[1024];
    device_name(name, sizeof name, d.vid, d.pid, d.bus, d.address);
    if (selector_ != nullptr && std::strstr(name, selector_) == nullptr)
        return false;
    if (criteria_.port.depth > 0 && !(d.port == criteria_.port))
        return false;
    return !criteria_.has_serial || d.serial == criteria_.serial;
}

int ReaderWait::next()
{
    const bool udev = events_.udev_runs();
    // Fixed once per call, so events about other devices cannot postpone the next look.
    const auto look_at = Clock::now() + (udev ? UDEV_LOOK_EVERY : NO_UDEV_LOOK_EVERY);
    const auto nap = std::chrono::milliseconds(STOP_WAKE_UP_US / 1000);
    for (;;) {
        if (stop_requested())
            return LIBUSB_ERROR_INTERRUPTED;
        const auto now = Clock::now();
        if (now >= until_)
            return LIBUSB_ERROR_TIMEOUT;
        if (now >= look_at)
            return 0;
        // Rounded up, since a remainder under 1 ms would become a zero timeout and spin. With 300
        // ms to the deadline and 1000 ms to the next look, left is 300.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(until_, look_at) - now);
        // poll ignores a negative descriptor, so without a monitor this is a plain sleep.
        pollfd pfd{events_.fd(), POLLIN, 0};
        const int r = poll(&pfd, 1, static_cast<int>(std::min(left, nap).count()));
        if (r < 0 && errno != EINTR)
            return LIBUSB_ERROR_IO;
        if (r > 0) {
            bool concerned = false;
            // read() takes all waiting events at once, so several matches lead to a single look.
            for (const EventDevice &d : events_.read())
                concerned = concerns(d) || concerned;
            if (concerned)
                return 0;
        }
    }
}
