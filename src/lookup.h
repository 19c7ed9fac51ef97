// SPDX-License-Identifier: MIT
// Naming, listing, finding and opening the reader's devices over libusb
// (print_devs and dev_open are in device.h). Not public; usable without
// libusb.h, as only pointers to its types pass here.
#ifndef QUODLIN_LOOKUP_H
#define QUODLIN_LOOKUP_H

#include <cstddef>
#include <string>

#include "criteria.h"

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

// What picks the device of a request: a text its name holds (none: every
// name), and where it is plugged and its serial number, where given.
struct Target {
    const char *selector = nullptr;
    Criteria criteria;
};

// Calls use(dev, ctx) with the device a target picks: the first in list
// order whose name holds the selector and that has the criteria's port path
// and serial number, passing over hubs and devices whose interface 0 is not
// of the HID class. dev is null when none matches; the device list holds
// dev for the length of the call. libusb must be initialised. Returns what
// use returns, -1 for an empty selector, or the code of a failed lookup.
int with_device(const Target &target, int (*use)(libusb_device *dev, void *ctx), void *ctx);

// "Device not found: SELECTOR", and the criteria given, on stderr.
void say_not_found(const Target &target);

// What sysfs tells of a device, without opening it: ""
// where it tells nothing (no serial number, no driver bound, no node). The
// strings are the device's own, byte for byte, less the one line end the
// kernel adds to each.
struct DeviceFacts {
    std::string serial;
    std::string manufacturer;
    std::string product;
    std::string driver; // of interface 0
    std::string hidraw; // interface 0's node, "/dev/hidrawN"
    // Whether udev is done with that node: false for a moment after the
    // driver made it (a usbfs exchange re-attached it), until udev's rules
    // have given it its owner and mode.
    bool hidraw_settled = true;
};

// Reads dev's facts from sysfs; libusb must be initialised. Returns 0, or
// LIBUSB_ERROR_NO_MEM when udev cannot start; a device sysfs does not
// show (gone since it was listed) has no facts.
int device_facts(libusb_device *dev, DeviceFacts &facts);

// How a listing shows each device: its name alone, its name and its fields
// (--long), or those as a JSON object (--json).
enum class ListForm : unsigned char { Names, Long, Json };

// The devices of these ids (pid -1: every product of the vendor) that have
// the criteria's port path and serial number, one a line, in the form
// given. Returns 0, a negative libusb code, or -1 after an output or
// descriptor error, said on stderr.
int list_devices(int vid, int pid, const Criteria &criteria, ListForm form);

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
