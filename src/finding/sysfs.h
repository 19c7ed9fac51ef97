// SPDX-License-Identifier: MIT
// What sysfs tells of a device, through udev, without opening it; the
// device's own sysfs directory; and udev's events about devices that come.
// The one user of libudev. Not public.
#ifndef QUODLIN_SYSFS_H
#define QUODLIN_SYSFS_H

#include <string>

#include "finding/criteria.h"

// The tags name the same types as libusb.h's and libudev.h's.
struct libusb_device;
struct udev;
struct udev_monitor;

// What sysfs tells of a device: "" where it tells nothing (no serial
// number, no driver bound, no node). The strings are the device's own, byte
// for byte, less the one line end the kernel adds to each.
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
    // Whether sysfs shows the device at all, whether udev is done with it
    // (its node has the rules' owner and mode: false for a moment after it
    // was plugged in), and whether sysfs shows its interface 0 (not before
    // it is configured).
    bool seen = false;
    bool settled = true;
    bool interface = false;
};

// udev, started on first use: only a serial number, a long listing or the
// hidraw path needs it.
struct Udev {
    Udev() = default;
    Udev(const Udev &) = delete;
    Udev &operator=(const Udev &) = delete;
    ~Udev();
    // Null when udev cannot start.
    udev *get();

private:
    udev *u_ = nullptr;
};

// Reads dev's facts from sysfs; libusb must be initialised. Returns 0, or
// LIBUSB_ERROR_NO_MEM when udev cannot start; a device sysfs does not
// show (gone since it was listed) has no facts.
int device_facts(Udev &u, libusb_device *dev, DeviceFacts &facts);

// udev's events for the usb and hidraw subsystems, from the moment this is
// made: one that comes between a look for a device and the wait after it
// waits in the socket.
struct DeviceEvents {
    DeviceEvents();
    DeviceEvents(const DeviceEvents &) = delete;
    DeviceEvents &operator=(const DeviceEvents &) = delete;
    ~DeviceEvents();
    // The descriptor to poll for events, -1 when they cannot be had.
    int fd() const;
    // Whether udev runs here: without it no event will come.
    bool udev_runs() const { return runs_; }
    // Reads every event waiting; true when one may make a device be there
    // whose name holds the selector (null: any name) and that has the
    // criteria's port path and serial number: an event that adds or
    // changes something of it, its interfaces or its hidraw node. What
    // sysfs no longer tells (it went at once) is not held against it.
    bool concern(const char *selector, const Criteria &criteria);

private:
    Udev u_;
    udev_monitor *monitor_ = nullptr;
    bool runs_ = false;
};

// Opens dev's own sysfs directory, /sys/bus/usb/devices/BUS-PORT.PORT...,
// read-only and close-on-exec. It names this device and no other: one
// enumerated later at the same address has a directory of its own. Returns
// the descriptor, or -1.
int open_sysfs_dir(libusb_device *dev);

// Whether the directory open at dir is the one sysfs shows at dev's port
// path now (the same device and inode): false once the device has gone,
// and once another has been plugged in there since, at the same address or
// not.
bool sysfs_dir_still_shown(libusb_device *dev, int dir);

// Where sysfs shows dev by its port path, "/sys/bus/usb/devices/1-2.4";
// "" for a root hub.
std::string sysfs_dir_path(libusb_device *dev);

// Whether this system shows USB devices in sysfs at all: without
// /sys/bus/usb/devices (a chroot or a container without /sys, where libusb
// still reaches the devices through /dev/bus/usb) no device has a
// directory there, and one that has none is not gone for that.
bool sysfs_shows_usb();

#endif
