// SPDX-License-Identifier: MIT
// Waiting for a reader that is not there yet: plugged in a moment ago,
// re-enumerating after a configuration command, or coming back through a
// hub. The wait follows udev's events for the usb and hidraw subsystems and
// has the caller look again after one that may concern the reader it is
// after, and every UDEV_LOOK_EVERY as well: udev's database may be shared
// with a process its events never reach (a container with a network
// namespace of its own that bind-mounts the host's /run/udev). Where udev
// does not run, nothing will send an event, and it has it look every
// NO_UDEV_LOOK_EVERY. The loop is the caller's: look,
// and while the reader is not there yet and the wait allows, next(), then
// look again. Not public.
#ifndef QUODLIN_WAIT_H
#define QUODLIN_WAIT_H

#include <chrono>

#include "finding/sysfs.h"

// How long a run waits for its reader: WAIT_NONE not at all, WAIT_FOREVER
// without limit, or that many seconds, 1 to WAIT_SECONDS_MAX.
constexpr int WAIT_NONE = 0;
constexpr int WAIT_FOREVER = -1;
constexpr int WAIT_SECONDS_MAX = 86400;

constexpr std::chrono::milliseconds UDEV_LOOK_EVERY{1000};
constexpr std::chrono::milliseconds NO_UDEV_LOOK_EVERY{100};

// Whether a wait value is one of those above.
bool wait_valid(int wait);

// What a look returns while the wait goes on when the reader it is after
// is not there yet: none matches, udev has not finished with it, it has no
// interface 0 yet, it went between the lookup and the open, or its hidraw
// node is missing. Not a libusb code.
constexpr int NOT_THERE_YET = 1;

// A wait of `wait` (not WAIT_NONE) for a device whose name holds selector
// (null: any name) and that has the criteria: udev's events are listened to
// from the moment this is made, so that nothing that comes after the first
// look is missed.
class ReaderWait {
public:
    ReaderWait(int wait, const char *selector, const Criteria &criteria);
    ReaderWait(const ReaderWait &) = delete;
    ReaderWait &operator=(const ReaderWait &) = delete;

    // Whether udev's events come here; without them a look is made every
    // NO_UDEV_LOOK_EVERY.
    bool hears_udev() const;

    // Waits until it is time to look again: 0 after an event that may
    // concern the device, or once UDEV_LOOK_EVERY has passed (where udev
    // runs: its events may never reach this process) or NO_UDEV_LOOK_EVERY
    // (where it does not); LIBUSB_ERROR_TIMEOUT once the bound has passed (the caller then
    // looks once more as if there were no wait); LIBUSB_ERROR_INTERRUPTED
    // for a stop request. Wakes up at least every STOP_WAKE_UP_US to look
    // for a stop request that interrupted nothing.
    int next();

private:
    bool concerns(const EventDevice &d) const;

    DeviceEvents events_;
    std::chrono::steady_clock::time_point until_;
    const char *selector_;
    const Criteria &criteria_;
};

#endif
