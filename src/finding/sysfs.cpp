// SPDX-License-Identifier: MIT
#include "finding/sysfs.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <libudev.h>
#include <libusb.h>
#include <sys/stat.h>
#include <unistd.h>

#include "finding/naming.h"
#include "exchange/reports.h"
#include "finding/whole_file.h"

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
// (/sys/bus/usb/devices/1-2.4), or usbBUS for a root hub. Interface 0 is
// BUS-0 on a root hub; its node is the hidraw device below it. Returns 0,
// with no facts for a device that sysfs no longer shows where it was.
int facts_of(udev *u, libusb_device *dev, DeviceFacts &facts)
{
    facts = DeviceFacts{};
    const PortPath port = port_of(dev);
    const std::string bus = std::to_string(port.bus);
    const std::string name = port.depth > 0 ? port_path_text(port) : "usb" + bus;
    const UdevDevice usb(udev_device_new_from_subsystem_sysname(u, "usb", name.c_str()));
    // What is on that port now may have come since libusb listed it.
    if (!usb || sysattr(usb.get(), "busnum") != bus ||
        sysattr(usb.get(), "devnum") != std::to_string(libusb_get_device_address(dev)))
        return 0;
    facts.seen = true;
    facts.settled = udev_device_get_is_initialized(usb.get()) != 0 || !udev_active(u);
    if (const char *dir = udev_device_get_syspath(usb.get())) {
        facts.serial = device_string(dir, "serial");
        facts.manufacturer = device_string(dir, "manufacturer");
        facts.product = device_string(dir, "product");
    }

    const std::string config = sysattr(usb.get(), "bConfigurationValue");
    if (config.empty())
        return 0; // unconfigured: no interface at all
    const std::string iface_name =
        (port.depth > 0 ? name : bus + "-0") + ":" + config + "." + std::to_string(INTERFACE);
    const UdevDevice iface(udev_device_new_from_subsystem_sysname(u, "usb", iface_name.c_str()));
    if (!iface)
        return 0;
    facts.interface = true;
    if (const char *driver = udev_device_get_driver(iface.get()))
        facts.driver = driver;

    const Enumerate hidraw(udev_enumerate_new(u));
    if (!hidraw)
        return LIBUSB_ERROR_NO_MEM;
    udev_enumerate_add_match_subsystem(hidraw.get(), "hidraw");
    udev_enumerate_add_match_parent(hidraw.get(), iface.get());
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

} // namespace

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

bool may_concern(udev_device *d, const char *selector, const Criteria &criteria)
{
    const char *action = udev_device_get_action(d);
    if (is(action, "remove") || is(action, "unbind"))
        return false;
    udev_device *usb = usb_device_of(d);
    if (usb == nullptr)
        return false;
    const char *vid = udev_device_get_sysattr_value(usb, "idVendor");
    const char *pid = udev_device_get_sysattr_value(usb, "idProduct");
    const char *bus = udev_device_get_sysattr_value(usb, "busnum");
    const char *address = udev_device_get_sysattr_value(usb, "devnum");
    if (vid == nullptr || pid == nullptr || bus == nullptr || address == nullptr)
        return true;
    // The device's name, from what sysfs tells of it.
    char name[1024];
    std::snprintf(name, sizeof name, "vid_%s:pid_%s:bus_%s:device_%s", vid, pid, bus, address);
    if (selector != nullptr && std::strstr(name, selector) == nullptr)
        return false;
    if (criteria.port.depth > 0) {
        PortPath port;
        const char *sysname = udev_device_get_sysname(usb);
        if (sysname == nullptr || !parse_port_path(sysname, port) || !(port == criteria.port))
            return false;
    }
    if (criteria.has_serial) {
        const char *dir = udev_device_get_syspath(usb);
        if (dir == nullptr || device_string(dir, "serial") != criteria.serial)
            return false;
    }
    return true;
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

bool DeviceEvents::concern(const char *selector, const Criteria &criteria)
{
    bool concerned = false;
    if (monitor_ == nullptr)
        return false;
    while (const UdevDevice d{udev_monitor_receive_device(monitor_)})
        concerned = may_concern(d.get(), selector, criteria) || concerned;
    return concerned;
}
