// SPDX-License-Identifier: MIT
// Finding the reader's devices: libusb's session, its list of devices
// walked once in list order (the one loop over the devices, for finding a
// reader and for listing them), a device's place and name, and the readers
// a selection picks. Not public (dev_open, in device.h, is built on it).
#ifndef QUODLIN_FIND_H
#define QUODLIN_FIND_H

#include <memory>
#include <string>
#include <vector>

#include <libusb.h>

#include "finding/sysfs.h"
#include "process/process.h"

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

// A reference of our own to a device, let go with libusb_unref_device. It
// must go before libusb's session ends.
struct DeviceUnref {
    void operator()(libusb_device *dev) const;
};
using DeviceRef = std::unique_ptr<libusb_device, DeviceUnref>;

// ---- The walk over libusb's list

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

// ---- A device's place and name

// Where a device sits on the bus, and its name.
struct DeviceSpot {
    int bus = 0;
    int address = 0;
    char name[1024] = {}; // "vid_%04x:pid_%04x:bus_%d:device_%d"
};

// Fills spot for dev. Returns 0, or the code of a descriptor that cannot be
// read.
int device_spot(libusb_device *dev, DeviceSpot &spot);

// The device's usbfs node, "/dev/bus/usb/BBB/DDD".
std::string usbfs_node(libusb_device *dev);

// ---- The readers a selection picks

// The devices in list order whose name holds the selector (null: any name)
// and that have the criteria's port path and serial number, passing over
// hubs and devices whose interface 0 is not of the HID class, into found
// (left empty when none matches): with first_only the first alone. libusb
// must be initialised. Returns 0, -1 for an empty selector, or the code of
// a failed lookup.
int find_readers(const char *selector, const Criteria &criteria, bool first_only, std::vector<DeviceRef> &found);

// The first of them, into found (left null when none matches); returns as
// find_readers does.
int find_first_reader(const char *selector, const Criteria &criteria, DeviceRef &found);

// Whether a reader found is there for an exchange yet, as a wait for it
// looks: sysfs shows it, udev has finished with it and it has its interface
// 0 (and with node, the interface's hidraw node). One whose configuration
// will never have an interface 0 is there as it is (never_interface_0 set),
// and its exchange says what it lacks. Returns 1, 0 for not yet, or
// LIBUSB_ERROR_NO_MEM when udev cannot start.
int reader_there(libusb_device *dev, bool node, bool &never_interface_0);

// "chose NAME port=PATH serial=SN (N matched)": the reader found, and how
// many the selection could have picked; "" when its descriptor cannot be
// read.
std::string chosen_text(libusb_device *dev, const char *selector, const Criteria &criteria);

// What --verbose says when no device matches: what was looked for, what
// there is instead (readers whose name holds the selector but at another
// port or with another serial number, devices of other ids) and what to
// try, a line each; waited: after a wait for the reader. libusb must be
// initialised.
std::vector<std::string> no_match_text(const char *selector, const Criteria &criteria, bool waited);

#endif
