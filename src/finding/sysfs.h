// SPDX-License-Identifier: MIT
// What the system tells of a device without opening it: the names it goes
// by (the tool's name for it, its port path, its usbfs node), what sysfs
// shows of it through udev, its own sysfs directory, and udev's events
// about devices that come. The one user of libudev. Not public.
#ifndef QUODLIN_SYSFS_H
#define QUODLIN_SYSFS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The tags name the same types as libusb.h's and libudev.h's.
struct libusb_device;
struct udev;
struct udev_monitor;

// ---- Names

// The selector of every device of these ids, "vid_%04x:pid_%04x", into buf;
// the devices' names start with it. Returns what snprintf returns.
int format_selector(char *buf, std::size_t size, int vid, int pid);

// A device's name, "vid_%04x:pid_%04x:bus_%d:device_%d", into buf: its
// selector, then where it sits on the bus.
void device_name(char *buf, std::size_t size, int vid, int pid, int bus, int address);

// The device's usbfs node, "/dev/bus/usb/BBB/DDD". Inline, for the watcher
// too, which is built alone.
inline std::string usbfs_node_path(int bus, int address)
{
    std::array<char, 32> node{};
    std::snprintf(node.data(), node.size(), "/dev/bus/usb/%03d/%03d", bus, address);
    return node.data();
}

// The interface of the reader's whose Feature report 0 carries the
// exchange, and whose driver and node sysfs is asked for.
constexpr int INTERFACE = 0;

// ---- Port paths and the criteria

// The most ports a path holds below its root hub: libusb_get_port_numbers'
// limit, and USB's own (seven tiers).
constexpr int PORTS_MAX = 7;

// A port path, "BUS-P[.P]...": the kernel's name for the device under
// /sys/bus/usb/devices.
struct PortPath {
    int bus = 0;
    int depth = 0; // how many of ports count; 0 for no path
    std::array<std::uint8_t, PORTS_MAX> ports{};
};

bool operator==(const PortPath &a, const PortPath &b);

// Reads a port path: decimal numbers without leading zeros, the bus 1-255,
// then one to PORTS_MAX ports of 1-255. False when text is not one.
bool parse_port_path(std::string_view text, PortPath &path);

// The text of a path ("1-2.4"), or "" for no path.
std::string port_path_text(const PortPath &path);

// Where dev is plugged, as libusb knows it from the kernel: no ports for a
// root hub.
PortPath port_of(libusb_device *dev);

// What picks a device beside its name: the port path it is plugged into and
// its serial number, as a user writes them (--port=, --serial=) and as a
// long listing writes them back; each given or not.
struct Criteria {
    PortPath port; // depth 0 when not given
    bool has_serial = false;
    std::string serial; // decoded
};

// The criteria as " port=PATH serial=TEXT", the ones given only, in the
// form a long listing writes them: the tail of "Device not found".
std::string criteria_text(const Criteria &c);

// ---- What sysfs shows

// Interface 0's HID report descriptor as the kernel's HID driver has it
// (for hid-generic, as the device sent it): the report_descriptor file of
// the HID device the kernel made on interface 0, read and nothing else.
struct HidReportDescriptor {
    std::vector<unsigned char> bytes;
    // Why there is none, "" when there is one: "interface 0 is not a HID
    // interface", "no driver is bound to interface 0", ...
    std::string absent;
};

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
    // Interface 0's report descriptor: read for a listing with
    // --descriptor only (report_descriptor_of).
    std::optional<HidReportDescriptor> descriptor;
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

// Reads dev's report descriptor; libusb must be initialised. Returns 0,
// with the bytes or why there are none, or LIBUSB_ERROR_NO_MEM when udev
// cannot start.
int report_descriptor_of(Udev &u, libusb_device *dev, HidReportDescriptor &descriptor);

// A device that an event of udev's is about (the device itself, or the one
// an interface or a hidraw node of its sits below), as sysfs shows it: ids,
// bus and address as sysfs writes them; known false where sysfs does not
// tell them all (it went at once), which is not held against it.
struct EventDevice {
    bool known = false;
    int vid = 0;
    int pid = 0;
    int bus = 0;
    int address = 0;
    PortPath port;
    std::string serial;
};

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
    // Reads every event waiting, and gives the devices of those that add or
    // change something of a device, its interfaces or its hidraw node.
    std::vector<EventDevice> read();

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

// What the file at path holds, read through a close-on-exec file of our own
// (no program another thread starts meanwhile inherits it): a sysfs value,
// or the process's own maps. "" when it cannot be opened.
std::string whole_file(const char *path);

#endif
