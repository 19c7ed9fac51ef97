// SPDX-License-Identifier: MIT
// Naming, listing, finding and opening the reader's devices over libusb
// (print_devs and dev_open are in device.h). Not public; usable without
// libusb.h, as only pointers to its types pass here.
#ifndef QUODLIN_LOOKUP_H
#define QUODLIN_LOOKUP_H

#include <cstddef>

// The tag names the same type as libusb.h's typedef.
struct libusb_device;

// One libusb lifetime on the default context: rc is libusb_init's result.
struct UsbSession {
    int rc;
    UsbSession();
    UsbSession(const UsbSession &) = delete;
    UsbSession &operator=(const UsbSession &) = delete;
    ~UsbSession();
    // Ends the session early; the destructor then does nothing.
    void end();
};

// The selector of every device of these ids, "vid_%04x:pid_%04x", into buf;
// the devices' names start with it. Returns what snprintf returns.
int format_selector(char *buf, std::size_t size, int vid, int pid);

// Calls use(dev, ctx) with the device a selector picks: the first in list
// order whose name holds the selector, passing over hubs and devices whose
// interface 0 is not of the HID class. dev is null when none matches; the
// device list holds dev for the length of the call. libusb must be
// initialised. Returns what use returns, -1 for an empty selector, or the
// code of a failed lookup.
int with_device(const char *selector, int (*use)(libusb_device *dev, void *ctx), void *ctx);

// Where a device sits on the bus, and its name.
struct DeviceSpot {
    int bus = 0;
    int address = 0;
    char name[1024] = {}; // "vid_%04x:pid_%04x:bus_%d:device_%d"
};

// Fills spot for dev. Returns 0, or the code of a descriptor that cannot be
// read.
int device_spot(libusb_device *dev, DeviceSpot &spot);

// Opens dev's own sysfs directory, /sys/bus/usb/devices/BUS-PORT.PORT...,
// read-only and close-on-exec. It names this device and no other: one
// enumerated later at the same address has a directory of its own. Returns
// the descriptor, or -1.
int open_sysfs_dir(libusb_device *dev);

#endif
