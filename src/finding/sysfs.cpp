// SPDX-License-Identifier: MIT
#include "finding/sysfs.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <libudev.h>
#include <libusb.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text/values.h"

namespace {

struct EnumerateUnref {
    void operator()(udev_enumerate *e) const { udev_enumerate_unref(e); }
};
struct UdevDeviceUnref {
    void operator()(udev_device *d) const { udev_device_unref(d); }
};
using Enumerate = std::unique_ptr<udev_enumerate, EnumerateUnref>;
using UdevDevice = std::unique_ptr<udev_device, UdevDeviceUnref>;

std::string sysattr(udev_device *d, const char *name)
{
    const char *value = udev_device_get_sysattr_value(d, name);
    return value != nullptr ? value : "";
}

// A string of the device's own, as the kernel shows it in sysfs: the file
// name in the device's directory dir, less the one line end the kernel adds.
// libudev drops every line end and carriage return at the end, some of which
// may be the device's own. "" for a string the device does not have.
std::string device_string(const char *dir, const char *name)
{
    std::string value = whole_file((std::string(dir) + "/" + name).c_str());
    if (!value.empty() && value.back() == '\n')
        value.pop_back();
    return value;
}

// Whether udev runs here at all: without it nothing will ever finish with a
// node, and the node is as it will stay.
bool udev_active(udev *u)
{
    udev_queue *q = udev_queue_new(u);
    if (q == nullptr)
        return false;
    const bool active = udev_queue_get_udev_is_active(q) != 0;
    udev_queue_unref(q);
    return active;
}

// What sysfs shows of dev, found by the kernel's name for it: its port path
// (/sys/bus/usb/devices/1-2.4), or usbBUS for a root hub, and its interface
// 0, BUS-0 on a root hub. usb is null for a device that sysfs no longer
// shows where it was, iface for one that is not configured (configured
// false) or has no interface 0.
struct SysfsDevice {
    UdevDevice usb;
    bool configured = false;
    UdevDevice iface;
};

SysfsDevice sysfs_device(udev *u, libusb_device *dev)
{
    SysfsDevice d;
    const PortPath port = port_of(dev);
    const std::string bus = std::to_string(port.bus);
    const std::string name = port.depth > 0 ? port_path_text(port) : "usb" + bus;
    d.usb.reset(udev_device_new_from_subsystem_sysname(u, "usb", name.c_str()));
    // What is on that port now may have come since libusb listed it.
    if (d.usb && (sysattr(d.usb.get(), "busnum") != bus ||
                  sysattr(d.usb.get(), "devnum") != std::to_string(libusb_get_device_address(dev))))
        d.usb.reset();
    if (!d.usb)
        return d;
    const std::string config = sysattr(d.usb.get(), "bConfigurationValue");
    d.configured = !config.empty();
    if (!d.configured)
        return d;
    const std::string iface_name =
        (port.depth > 0 ? name : bus + "-0") + ":" + config + "." + std::to_string(INTERFACE);
    d.iface.reset(udev_device_new_from_subsystem_sysname(u, "usb", iface_name.c_str()));
    return d;
}

// What sysfs shows of dev; interface 0's node is the hidraw device below
// it. Returns 0, with no facts for a device that sysfs no longer shows
// where it was.
int facts_of(udev *u, libusb_device *dev, DeviceFacts &facts)
{
    facts = DeviceFacts{};
    const SysfsDevice d = sysfs_device(u, dev);
    if (!d.usb)
        return 0;
    udev_device *usb = d.usb.get();
    facts.seen = true;
    facts.settled = udev_device_get_is_initialized(usb) != 0 || !udev_active(u);
    if (const char *dir = udev_device_get_syspath(usb)) {
        facts.serial = device_string(dir, "serial");
        facts.manufacturer = device_string(dir, "manufacturer");
        facts.product = device_string(dir, "product");
    }
    if (!d.iface)
        return 0; // unconfigured, or no interface 0
    udev_device *iface = d.iface.get();
    facts.interface = true;
    if (const char *driver = udev_device_get_driver(iface))
        facts.driver = driver;

    const Enumerate hidraw(udev_enumerate_new(u));
    if (!hidraw)
        return LIBUSB_ERROR_NO_MEM;
    udev_enumerate_add_match_subsystem(hidraw.get(), "hidraw");
    udev_enumerate_add_match_parent(hidraw.get(), iface);
    if (udev_enumerate_scan_devices(hidraw.get()) < 0)
        return 0;
    udev_list_entry *e = nullptr;
    udev_list_entry_foreach(e, udev_enumerate_get_list_entry(hidraw.get()))
    {
        const UdevDevice child(udev_device_new_from_syspath(u, udev_list_entry_get_name(e)));
        const char *node = child ? udev_device_get_devnode(child.get()) : nullptr;
        if (node != nullptr) {
            facts.hidraw = node;
            facts.hidraw_settled = udev_device_get_is_initialized(child.get()) != 0 || !udev_active(u);
            break;
        }
    }
    return 0;
}

// The HID device the kernel made on interface iface, null for none.
UdevDevice hid_device_on(udev *u, udev_device *iface)
{
    const Enumerate hid(udev_enumerate_new(u));
    if (!hid)
        return nullptr;
    udev_enumerate_add_match_subsystem(hid.get(), "hid");
    udev_enumerate_add_match_parent(hid.get(), iface);
    if (udev_enumerate_scan_devices(hid.get()) < 0)
        return nullptr;
    udev_list_entry *e = nullptr;
    udev_list_entry_foreach(e, udev_enumerate_get_list_entry(hid.get()))
    {
        if (UdevDevice d{udev_device_new_from_syspath(u, udev_list_entry_get_name(e))})
            return d;
    }
    return nullptr;
}

} // namespace

// ---- Names

int format_selector(char *buf, std::size_t size, int vid, int pid)
{
    return std::snprintf(buf, size, "vid_%04x:pid_%04x", static_cast<unsigned>(vid), static_cast<unsigned>(pid));
}

void device_name(char *buf, std::size_t size, int vid, int pid, int bus, int address)
{
    const int n = format_selector(buf, size, vid, pid);
    if (n >= 0 && static_cast<std::size_t>(n) < size)
        std::snprintf(buf + n, size - static_cast<std::size_t>(n), ":bus_%d:device_%d", bus, address);
}

// ---- Port paths and the criteria

namespace {

constexpr long PORT_NUMBER_MAX = 255;

// A port path's number of 1-255 that text starts with.
std::size_t read_number(std::string_view text, int &n)
{
    long value = 0;
    const std::size_t digits = read_decimal(text, PORT_NUMBER_MAX, value);
    n = static_cast<int>(value);
    return digits;
}

} // namespace

bool operator==(const PortPath &a, const PortPath &b)
{
    if (a.bus != b.bus || a.depth != b.depth)
        return false;
    for (int i = 0; i < a.depth; ++i)
        if (a.ports[static_cast<std::size_t>(i)] != b.ports[static_cast<std::size_t>(i)])
            return false;
    return true;
}

bool parse_port_path(std::string_view text, PortPath &path)
{
    PortPath p;
    std::size_t n = read_number(text, p.bus);
    if (n == 0 || n == text.size() || text[n] != '-')
        return false;
    text.remove_prefix(n + 1);
    for (;;) {
        int port = 0;
        n = read_number(text, port);
        if (n == 0 || p.depth == PORTS_MAX)
            return false;
        p.ports[static_cast<std::size_t>(p.depth++)] = static_cast<std::uint8_t>(port);
        text.remove_prefix(n);
        if (text.empty())
            break;
        if (text[0] != '.')
            return false;
        text.remove_prefix(1);
    }
    path = p;
    return true;
}

std::string port_path_text(const PortPath &path)
{
    if (path.depth == 0)
        return "";
    std::string text = std::to_string(path.bus);
    for (int i = 0; i < path.depth; ++i)
        text += (i == 0 ? "-" : ".") + std::to_string(path.ports[static_cast<std::size_t>(i)]);
    return text;
}

PortPath port_of(libusb_device *dev)
{
    PortPath port;
    port.bus = libusb_get_bus_number(dev);
    const int n = libusb_get_port_numbers(dev, port.ports.data(), PORTS_MAX);
    port.depth = n > 0 ? n : 0;
    return port;
}

std::string criteria_text(const Criteria &c)
{
    std::string text;
    if (c.port.depth > 0)
        text += " port=" + port_path_text(c.port);
    if (c.has_serial)
        text += " serial=" + encode_value(c.serial);
    return text;
}

namespace {

// What the file at path holds, into bytes, through a close-on-exec file of
// our own. Returns 0, or errno's value when it cannot be opened or read.
int read_file(const char *path, std::string &bytes)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    std::array<char, 4096> buf{};
    int err = 0;
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        if (n <= 0)
            break;
        bytes.append(buf.data(), static_cast<std::size_t>(n));
    }
    close(fd);
    return err;
}

} // namespace

std::string whole_file(const char *path)
{
    std::string text;
    read_file(path, text);
    return text;
}

// ---- What sysfs shows

Udev::~Udev()
{
    if (u_ != nullptr)
        udev_unref(u_);
}

udev *Udev::get()
{
    if (u_ == nullptr)
        u_ = udev_new();
    return u_;
}

int device_facts(Udev &u, libusb_device *dev, DeviceFacts &facts)
{
    if (u.get() == nullptr)
        return LIBUSB_ERROR_NO_MEM;
    return facts_of(u.get(), dev, facts);
}

int report_descriptor_of(Udev &u, libusb_device *dev, HidReportDescriptor &descriptor)
{
    descriptor = HidReportDescriptor{};
    if (u.get() == nullptr)
        return LIBUSB_ERROR_NO_MEM;
    const SysfsDevice d = sysfs_device(u.get(), dev);
    if (!d.usb || !d.iface) {
        descriptor.absent = !d.usb          ? "sysfs does not show the device"
                            : !d.configured ? "the device is not configured"
                                            : "the device has no interface 0";
        return 0;
    }
    udev_device *iface = d.iface.get();
    const UdevDevice hid = hid_device_on(u.get(), iface);
    const char *dir = hid ? udev_device_get_syspath(hid.get()) : nullptr;
    if (dir == nullptr) {
        const char *driver = udev_device_get_driver(iface);
        if (sysattr(iface, "bInterfaceClass") != "03")
            descriptor.absent = "interface 0 is not a HID interface";
        else if (driver == nullptr)
            descriptor.absent = "no driver is bound to interface 0";
        else
            descriptor.absent = std::string("interface 0's driver is ") + driver + ", not a HID driver";
        return 0;
    }
    // As the kernel's HID driver has it: hid-generic keeps the device's own.
    const std::string path = std::string(dir) + "/report_descriptor";
    std::string bytes;
    if (const int err = read_file(path.c_str(), bytes))
        descriptor.absent = "cannot read " + path + ": " + std::strerror(err);
    else if (bytes.empty())
        descriptor.absent = "the HID device's report descriptor is empty";
    else
        descriptor.bytes.assign(bytes.begin(), bytes.end());
    return 0;
}

std::string sysfs_dir_path(libusb_device *dev)
{
    const PortPath port = port_of(dev);
    return port.depth < 1 ? std::string() : "/sys/bus/usb/devices/" + port_path_text(port);
}

int open_sysfs_dir(libusb_device *dev)
{
    const std::string path = sysfs_dir_path(dev);
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool sysfs_dir_still_shown(libusb_device *dev, int dir)
{
    const std::string path = sysfs_dir_path(dev);
    struct stat now {};
    struct stat held {};
    return !path.empty() && stat(path.c_str(), &now) == 0 && fstat(dir, &held) == 0 && now.st_dev == held.st_dev &&
           now.st_ino == held.st_ino;
}

bool sysfs_shows_usb()
{
    struct stat st {};
    return stat("/sys/bus/usb/devices", &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

bool is(const char *text, const char *want) { return text != nullptr && std::strcmp(text, want) == 0; }

// The USB device an event is about: the device itself, or the one its
// interface or hidraw node sits below (owned by d). Null for none, as for
// a hidraw node of a Bluetooth device.
udev_device *usb_device_of(udev_device *d)
{
    if (is(udev_device_get_subsystem(d), "usb") && is(udev_device_get_devtype(d), "usb_device"))
        return d;
    return udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_device");
}

// What sysfs tells of an event's device; unknown where it does not tell
// it all.
EventDevice event_device(udev_device *usb)
{
    EventDevice e;
    const char *vid = udev_device_get_sysattr_value(usb, "idVendor");
    const char *pid = udev_device_get_sysattr_value(usb, "idProduct");
    const char *bus = udev_device_get_sysattr_value(usb, "busnum");
    const char *address = udev_device_get_sysattr_value(usb, "devnum");
    if (vid == nullptr || pid == nullptr || bus == nullptr || address == nullptr)
        return e;
    e.known = true;
    e.vid = static_cast<int>(std::strtol(vid, nullptr, 16));
    e.pid = static_cast<int>(std::strtol(pid, nullptr, 16));
    e.bus = static_cast<int>(std::strtol(bus, nullptr, 10));
    e.address = static_cast<int>(std::strtol(address, nullptr, 10));
    const char *sysname = udev_device_get_sysname(usb);
    if (sysname != nullptr && !parse_port_path(sysname, e.port))
        e.port = PortPath{};
    if (const char *dir = udev_device_get_syspath(usb))
        e.serial = device_string(dir, "serial");
    return e;
}

} // namespace

DeviceEvents::DeviceEvents()
{
    udev *u = u_.get();
    if (u == nullptr)
        return;
    runs_ = udev_active(u);
    monitor_ = udev_monitor_new_from_netlink(u, "udev");
    if (monitor_ == nullptr)
        return;
    // Read until empty: a read must never block.
    const int socket = udev_monitor_get_fd(monitor_);
    const int flags = fcntl(socket, F_GETFL);
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", nullptr) < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0 || flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) {
        udev_monitor_unref(monitor_);
        monitor_ = nullptr;
    }
}

DeviceEvents::~DeviceEvents()
{
    if (monitor_ != nullptr)
        udev_monitor_unref(monitor_);
}

int DeviceEvents::fd() const { return monitor_ != nullptr ? udev_monitor_get_fd(monitor_) : -1; }

std::vector<EventDevice> DeviceEvents::read()
{
    std::vector<EventDevice> devices;
    if (monitor_ == nullptr)
        return devices;
    while (const UdevDevice d{udev_monitor_receive_device(monitor_)}) {
        const char *action = udev_device_get_action(d.get());
        if (is(action, "remove") || is(action, "unbind"))
            continue;
        if (udev_device *usb = usb_device_of(d.get()))
            devices.push_back(event_device(usb));
    }
    return devices;
}
