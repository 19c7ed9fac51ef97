// SPDX-License-Identifier: MIT
// The exchange through the hidraw node of interface 0: the kernel's HID
// driver keeps the interface all along and carries the Feature reports for
// us, so nothing is detached, claimed or handed back.
#include "device.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <libudev.h>
#include <libusb.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "exchange.h"
#include "lookup.h"

namespace {

constexpr unsigned char REPORT_ID = 0x00;

struct UdevUnref {
    void operator()(udev *u) const { udev_unref(u); }
};
struct EnumerateUnref {
    void operator()(udev_enumerate *e) const { udev_enumerate_unref(e); }
};
struct UdevDeviceUnref {
    void operator()(udev_device *d) const { udev_device_unref(d); }
};
using Udev = std::unique_ptr<udev, UdevUnref>;
using Enumerate = std::unique_ptr<udev_enumerate, EnumerateUnref>;
using UdevDevice = std::unique_ptr<udev_device, UdevDeviceUnref>;

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The first device an enumeration finds, or none.
UdevDevice first_of(udev *u, udev_enumerate *e)
{
    if (udev_enumerate_scan_devices(e) < 0)
        return nullptr;
    udev_list_entry *entry = udev_enumerate_get_list_entry(e);
    if (entry == nullptr)
        return nullptr;
    return UdevDevice(udev_device_new_from_syspath(u, udev_list_entry_get_name(entry)));
}

// Whether this hidraw device is that of interface 0 of usb itself, not of a
// device further down (a hub's subtree holds its children's nodes too). Its
// parents are owned by it.
bool of_interface_0(udev_device *hidraw, udev_device *usb)
{
    udev_device *iface = udev_device_get_parent_with_subsystem_devtype(hidraw, "usb", "usb_interface");
    if (iface == nullptr)
        return false;
    const char *number = udev_device_get_sysattr_value(iface, "bInterfaceNumber");
    udev_device *owner = udev_device_get_parent_with_subsystem_devtype(iface, "usb", "usb_device");
    return number != nullptr && std::strcmp(number, "00") == 0 && owner != nullptr &&
           std::strcmp(udev_device_get_syspath(owner), udev_device_get_syspath(usb)) == 0;
}

// The libusb code the usbfs path would report for this errno of a hidraw
// call, so that either path ends with the same status for the same fault.
int hidraw_code(int err)
{
    switch (err) {
    case EPIPE:
        return LIBUSB_ERROR_PIPE;
    case ENODEV:
    case ENOENT:
    case ESHUTDOWN:
        return LIBUSB_ERROR_NO_DEVICE;
    case EACCES:
    case EPERM:
        return LIBUSB_ERROR_ACCESS;
    case EBUSY:
        return LIBUSB_ERROR_BUSY;
    case ETIMEDOUT:
        return LIBUSB_ERROR_TIMEOUT;
    case EOVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    default:
        return LIBUSB_ERROR_IO;
    }
}

// Finds, through udev, the hidraw node of interface 0 of the USB device at
// this bus and address. Returns 1 with its path in node, 0 when it has none,
// or a negative libusb code.
int hidraw_node(int bus, int address, char *node, size_t size)
{
    Udev u(udev_new());
    if (!u)
        return LIBUSB_ERROR_NO_MEM;

    // The USB device at that place on the bus...
    std::array<char, 16> busnum{};
    std::array<char, 16> devnum{};
    std::snprintf(busnum.data(), busnum.size(), "%d", bus);
    std::snprintf(devnum.data(), devnum.size(), "%d", address);
    Enumerate usb(udev_enumerate_new(u.get()));
    if (!usb)
        return LIBUSB_ERROR_NO_MEM;
    udev_enumerate_add_match_subsystem(usb.get(), "usb");
    udev_enumerate_add_match_property(usb.get(), "DEVTYPE", "usb_device");
    udev_enumerate_add_match_sysattr(usb.get(), "busnum", busnum.data());
    udev_enumerate_add_match_sysattr(usb.get(), "devnum", devnum.data());
    const UdevDevice device = first_of(u.get(), usb.get());
    if (!device)
        return 0;

    // ...and the hidraw node below its interface 0.
    Enumerate hidraw(udev_enumerate_new(u.get()));
    if (!hidraw)
        return LIBUSB_ERROR_NO_MEM;
    udev_enumerate_add_match_subsystem(hidraw.get(), "hidraw");
    udev_enumerate_add_match_parent(hidraw.get(), device.get());
    if (udev_enumerate_scan_devices(hidraw.get()) < 0)
        return 0;
    udev_list_entry *e = nullptr;
    udev_list_entry_foreach(e, udev_enumerate_get_list_entry(hidraw.get()))
    {
        const UdevDevice child(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(e)));
        if (!child || !of_interface_0(child.get(), device.get()))
            continue;
        const char *devnode = udev_device_get_devnode(child.get());
        if (devnode == nullptr)
            continue;
        std::snprintf(node, size, "%s", devnode);
        return 1;
    }
    return 0;
}

int set_feature(void *fd, unsigned char *data, int len)
{
    std::array<unsigned char, 1 + REPORT_MAX> buf{};
    if (len > REPORT_MAX)
        return LIBUSB_ERROR_INVALID_PARAM;
    buf[0] = REPORT_ID;
    std::memcpy(buf.data() + 1, data, static_cast<size_t>(len));
    const int r = ::ioctl(*static_cast<int *>(fd), HIDIOCSFEATURE(1 + len), buf.data());
    return r < 0 ? hidraw_code(errno) : r - 1;
}

int get_feature(void *fd, unsigned char *data, int len)
{
    std::array<unsigned char, 1 + REPORT_MAX> buf{};
    if (len > REPORT_MAX)
        return LIBUSB_ERROR_INVALID_PARAM;
    buf[0] = REPORT_ID;
    const int r = ::ioctl(*static_cast<int *>(fd), HIDIOCGFEATURE(1 + len), buf.data());
    if (r < 0)
        return hidraw_code(errno);
    // The report follows its ID byte; a short one leaves the rest as it was.
    const int got = r - 1 < len ? r - 1 : len;
    if (got > 0)
        std::memcpy(data, buf.data() + 1, static_cast<size_t>(got));
    return got > 0 ? got : 0;
}

// The hidraw path keeps where the device sits, between finding it and the
// exchange.
int locate_found(libusb_device *dev, void *ctx) { return device_spot(dev, *static_cast<DeviceSpot *>(ctx)); }

// Opens the node of interface 0 and runs the exchange through its Feature
// ioctls. Returns the exchange's result, or the code of a node that has gone
// or cannot be opened.
int run_hidraw(void *ctx, unsigned char *cmd, int cmdlen, ReplyLine &held)
{
    const DeviceSpot &spot = *static_cast<const DeviceSpot *>(ctx);
    std::array<char, 256> node{};
    const int found = hidraw_node(spot.bus, spot.address, node.data(), node.size());
    if (found < 0)
        return found;
    if (found == 0) {
        std::fprintf(stderr, "No hidraw node for %s\n", spot.name);
        return LIBUSB_ERROR_NO_DEVICE;
    }
    const Fd fd(::open(node.data(), O_RDWR | O_CLOEXEC));
    if (fd.fd < 0) {
        // Only this path opens a node that udev named: say which, and why.
        const int err = errno;
        std::fprintf(stderr, "Cannot open %s: %s\n", node.data(), std::strerror(err));
        return hidraw_code(err);
    }
    int raw = fd.fd;
    return framed_exchange({set_feature, get_feature, &raw}, cmd, cmdlen, held);
}

} // namespace

extern "C" int dev_send_cmd_hidraw(char *devpath, unsigned char *cmd, int cmdlen)
{
    // The exchange itself needs no libusb.
    DeviceSpot spot;
    return send_framed(devpath, cmd, cmdlen, {locate_found, run_hidraw, false, &spot});
}
