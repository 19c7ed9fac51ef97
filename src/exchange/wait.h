// SPDX-License-Identifier: MIT
// Waiting for a reader that is not there yet: plugged in a moment ago,
// re-enumerating after a configuration command, or coming back through a
// hub. The wait follows udev's events for the usb and hidraw subsystems and
// looks again after one that may concern the reader a run is after, and
// every UDEV_LOOK_EVERY as well: udev's database may be shared with a
// process its events never reach (a container with a network namespace of
// its own that bind-mounts the host's /run/udev). Where udev does not run,
// nothing will send an event, and it looks every NO_UDEV_LOOK_EVERY. Not
// public.
#ifndef QUODLIN_WAIT_H
#define QUODLIN_WAIT_H

#include <chrono>

#include "finding/criteria.h"

struct ExchangeParams;

// How long a run waits for its reader: WAIT_NONE not at all, WAIT_FOREVER
// without limit, or that many seconds, 1 to WAIT_SECONDS_MAX.
constexpr int WAIT_NONE = 0;
constexpr int WAIT_FOREVER = -1;
constexpr int WAIT_SECONDS_MAX = 86400;

constexpr std::chrono::milliseconds UDEV_LOOK_EVERY{1000};
constexpr std::chrono::milliseconds NO_UDEV_LOOK_EVERY{100};

// The most a transfer's bound (--timeout) may be, in ms.
constexpr int TIMEOUT_MS_MAX = 3600000;

// Whether a wait value is one of those above.
bool wait_valid(int wait);

// What a look returns while the wait goes on when the reader it is after
// is not there yet: none matches, udev has not finished with it, it has no
// interface 0 yet, it went between the lookup and the open, or its hidraw
// node is missing. Not a libusb code.
constexpr int NOT_THERE_YET = 1;

// Runs look(ctx, q) until it gives anything but NOT_THERE_YET, q being p
// with `looking` set while the wait goes on. Without a wait (p.wait is
// WAIT_NONE), once, with p as it is: the look says what is wrong as it
// always has. With one, as long as the bound has not passed, each time after
// udev told of a device p's selector and criteria may pick and after
// UDEV_LOOK_EVERY without one (NO_UDEV_LOOK_EVERY where udev does not
// run); then once more with p as it
// is, so that the run ends as it would have without the wait. A stop
// request during the wait gives LIBUSB_ERROR_INTERRUPTED.
int until_there(const ExchangeParams &p, int (*look)(void *ctx, const ExchangeParams &q), void *ctx);

// For a listing: waits (as until_there does) until a device of these ids
// with the criteria is there as a command takes it (any_listed). Returns
// 0 then, or LIBUSB_ERROR_NO_DEVICE having said "Device not found:
// vid_%04x:pid_%04x" with the criteria when the bound passed first, or the
// code of a failed lookup.
int wait_for_listing(int vid, int pid, const Criteria &criteria, int wait);

#endif
