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
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "device_internal.h"
#include "hidraw.h"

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

} // namespace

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

int hidraw_exchange(const char *node, unsigned char *cmd, int cmdlen)
{
    const Fd fd(::open(node, O_RDWR | O_CLOEXEC));
    if (fd.fd < 0)
        return hidraw_code(errno);
    cmd[cmdlen - 1] = lrc(cmd, cmdlen - 1);
    int raw = fd.fd;
    return exchange({set_feature, get_feature, &raw}, cmd, cmdlen);
}

extern "C" int dev_send_cmd_hidraw(char *devpath, unsigned char *cmd, int cmdlen)
{
    // The check byte needs at least one byte to stand in.
    if (cmdlen < 1)
        return -1;

    int result;
    {
        UsbSession usb;
        if (usb.rc < 0)
            return usb.rc;
        DeviceSpot spot;
        result = dev_locate(devpath, &spot);
        // The exchange itself needs no libusb.
        usb.end();
        std::array<char, 256> node{};
        if (result == 0) {
            std::fprintf(stderr, "Device not found: %s\n", devpath);
            result = LIBUSB_ERROR_NO_DEVICE;
        } else if (result == 1) {
            result = hidraw_node(spot.bus, spot.address, node.data(), node.size());
            if (result == 0) {
                std::fprintf(stderr, "No hidraw node for %s\n", spot.name);
                result = LIBUSB_ERROR_NO_DEVICE;
            }
        }
        if (result == 1)
            result = hidraw_exchange(node.data(), cmd, cmdlen);
    }
    // Each request to stop ends one exchange.
    clear_stop_request();
    return result;
}
