// SPDX-License-Identifier: MIT
// libusb's session and its list of devices, walked once in list order: the
// one loop over the devices, for finding a reader and for listing them. Not
// public.
#ifndef QUODLIN_DEVICE_LIST_H
#define QUODLIN_DEVICE_LIST_H

#include <libusb.h>

#include "finding/criteria.h"
#include "process/in_flight_files.h"
#include "finding/sysfs.h"

// One libusb lifetime on the default context: rc is libusb_init's result.
// A child forked meanwhile leaves libusb alone.
struct UsbSession {
    LibusbInUse in_use;
    int rc;
    UsbSession();
    UsbSession(const UsbSession &) = delete;
    UsbSession &operator=(const UsbSession &) = delete;
    ~UsbSession();
    // Ends the session early; the destructor then does nothing.
    void end();
};

// What a walk passes on: a device whose name holds selector (null: any
// name), or with by_ids one of these ids (pid -1: every product of the
// vendor); either way one with the criteria's port path and serial number.
struct DeviceFilter {
    const char *selector = nullptr;
    bool by_ids = false;
    int vid = 0;
    int pid = 0;
    Criteria criteria;
};

// A device a walk passed on, with its descriptor, and its facts where a
// serial number had to be read for it (facts_read).
struct Candidate {
    libusb_device *dev = nullptr;
    libusb_device_descriptor desc{};
    DeviceFacts facts;
    bool facts_read = false;
};

// The devices libusb lists, what the walk passes on, and how far it has
// gone. libusb must be initialised for as long as it lives; udev starts only
// for a serial number.
struct DeviceWalk {
    DeviceFilter filter;
    libusb_device **list = nullptr;
    ssize_t next = 0;
    Udev udev;
    // Set when the walk ended at a descriptor that cannot be read.
    bool bad_descriptor = false;

    DeviceWalk() = default;
    DeviceWalk(const DeviceWalk &) = delete;
    DeviceWalk &operator=(const DeviceWalk &) = delete;
    ~DeviceWalk();
};

// Lists the devices, for the filter. Returns 0, or libusb's negative code.
int walk_start(DeviceWalk &walk, const DeviceFilter &filter);

// The next device in list order that the filter passes, into c; the list
// holds it while the walk lives. Returns 1, 0 at the end of the list, or a
// negative libusb code: a descriptor that cannot be read (bad_descriptor
// set), or sysfs that cannot be read.
int walk_next(DeviceWalk &walk, Candidate &c);

#endif
