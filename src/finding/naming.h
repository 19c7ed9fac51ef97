// SPDX-License-Identifier: MIT
// The names of the reader's devices, "vid_%04x:pid_%04x:bus_%d:device_%d",
// and where a device sits on the bus. Not public; only pointers to libusb's
// types pass here.
#ifndef QUODLIN_NAMING_H
#define QUODLIN_NAMING_H

#include <cstddef>
#include <string>

#include "finding/criteria.h"

// The tags name the same types as libusb.h's typedefs.
struct libusb_device;
struct libusb_device_descriptor;

// The selector of every device of these ids, "vid_%04x:pid_%04x", into buf;
// the devices' names start with it. Returns what snprintf returns.
int format_selector(char *buf, std::size_t size, int vid, int pid);

// The device's name: its selector, then where it sits on the bus.
void format_name(char *buf, std::size_t size, const libusb_device_descriptor &desc, libusb_device *dev);

// Where dev is plugged, as libusb knows it from the kernel: no ports for a
// root hub.
PortPath port_of(libusb_device *dev);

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

#endif
