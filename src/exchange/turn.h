// SPDX-License-Identifier: MIT
// Taking turns at one reader: two exchanges aimed at the same device, from
// any mix of processes and threads and through either path, never overlap.
// The turn is an flock(2) on the device's own sysfs directory, which both
// paths reach without opening the usbfs node, which any process may open,
// and which a device enumerated anew at the same address does not share.
// Not public.
#ifndef QUODLIN_TURN_H
#define QUODLIN_TURN_H

#include <chrono>

#include "process/process.h"

struct DeviceSpot;
struct ExchangeState;
// The tag names the same type as libusb.h's typedef.
struct libusb_device;

// How long a run waits for its turn, and how often it looks again. Looking
// is a system call that fails at once, so it can be made often: a reader
// is handed on soon after the run before has let it go.
constexpr std::chrono::milliseconds TURN_WAIT_LIMIT{10000};
constexpr std::chrono::milliseconds TURN_LOOK_EVERY{10};

// The open sysfs directory of the device an exchange is for, and whether
// the exchange has its turn through it. However the exchange leaves it,
// the turn is let go before the file is closed: a copy of the file (a
// child forked without exec, the watcher's) does not keep it then. Only a
// run that dies holding it leaves it to such a copy.
struct Turn {
    int dir = -1;
    bool held = false;
    // Where sysfs shows no USB device at all, a usbfs run takes its turn on
    // a file of the device's usbfs node instead: dir is that file then.
    // Such runs take turns among themselves, not with runs that see sysfs.
    bool on_node = false;
    // A child forked without exec closes its copy of dir.
    ClosedInChild in_child;
    // The end of the bound on waiting, from the moment the run began to.
    std::chrono::steady_clock::time_point until{};
    Turn() = default;
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;
    ~Turn();
    // Lets the turn go while the directory stays open; a copy of the file
    // elsewhere no longer keeps it either.
    void release();
};

// Waits for the turn at the device whose sysfs directory is open at dir
// (the Turn owns it from here on, -1 for none). A stop request ends the
// wait. Returns 0 holding the turn, LIBUSB_ERROR_BUSY when the turn did not
// come within TURN_WAIT_LIMIT, LIBUSB_ERROR_INTERRUPTED for a stop, or
// LIBUSB_ERROR_NO_DEVICE when there is no directory (the device has gone).
// Takes nothing else, and says nothing.
int turn_take(Turn &turn, int dir);

// The turn at dev for the exchange x, by its sysfs directory, with dev's
// place and name put in spot (and its name in x.reader): as turn_take,
// having said "Device busy: NAME" for LIBUSB_ERROR_BUSY; or the code of a
// descriptor that cannot be read.
// A turn had at a directory that sysfs no longer shows at dev's port (the
// reader went away while the run waited, and another may be there now) is
// let go again: LIBUSB_ERROR_NO_DEVICE, having said "Device not found".
// A device whose directory has gone while sysfs shows others is gone:
// "Device not found: SELECTOR" and LIBUSB_ERROR_NO_DEVICE. Where sysfs
// shows no USB device at all, a run whose transport allows it (on_node_too:
// usbfs) takes the turn on its own file of the usbfs node (on_node), and
// one whose transport finds the reader through sysfs alone (hidraw) cannot
// find its node: "No hidraw node for NAME" and LIBUSB_ERROR_NO_DEVICE.
int take_turn(ExchangeState &x, libusb_device *dev, bool on_node_too, Turn &turn, DeviceSpot &spot);

// Within the turn's bound, something else the run waits for (udev to finish
// with a node) is looked at again after a pause: returns true after it, and
// false at once when the bound is past. A signal cuts the pause short.
bool turn_wait_left(const Turn &turn);

#endif
