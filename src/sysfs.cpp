// SPDX-License-Identifier: MIT
#include "sysfs.h"

#include <array>
#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <libudev.h>
#include <libusb.h>
#include <sys/stat.h>
#include <unistd.h>

#include "naming.h"
#include "reports.h"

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
    const std::string path = std::string(dir) + "/" + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    // A sysfs value is at most a page; the kernel writes it in one go.
    std::array<char, 4096> buf{};
    std::string value;
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        value.append(buf.data(), static_cast<std::size_t>(n));
    }
    close(fd);
    if (!value.empty() && value.back() == '\n')
        value.pop_back();
    return value;
}

// Whether udev runs here at all: without it nothing will ever finish with a
// node, and the node is as it will stay.
bool udev_runs(udev *u)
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
            facts.hidraw_settled = udev_device_get_is_initialized(child.get()) != 0 || !udev_runs(u);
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
