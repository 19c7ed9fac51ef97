// SPDX-License-Identifier: MIT
#include "lookup.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <libusb.h>

#include "device.h"
#include "exchange.h"
#include "output.h"

UsbSession::UsbSession() : rc(libusb_init(nullptr)) {}

UsbSession::~UsbSession() { end(); }

void UsbSession::end()
{
    if (rc >= 0)
        libusb_exit(nullptr);
    rc = -1;
}

int format_selector(char *buf, std::size_t size, int vid, int pid)
{
    return std::snprintf(buf, size, "vid_%04x:pid_%04x", static_cast<unsigned>(vid), static_cast<unsigned>(pid));
}

namespace {

struct DeviceListFree {
    void operator()(libusb_device **list) const { libusb_free_device_list(list, 1); }
};
using DeviceList = std::unique_ptr<libusb_device *[], DeviceListFree>;

struct ConfigFree {
    void operator()(libusb_config_descriptor *c) const { libusb_free_config_descriptor(c); }
};

// The device's name: its selector, then where it sits on the bus.
void format_name(char *buf, std::size_t size, const libusb_device_descriptor &desc, libusb_device *dev)
{
    const int n = format_selector(buf, size, desc.idVendor, desc.idProduct);
    if (n >= 0 && static_cast<std::size_t>(n) < size)
        std::snprintf(buf + n, size - static_cast<std::size_t>(n), ":bus_%d:device_%d", libusb_get_bus_number(dev),
                      libusb_get_device_address(dev));
}

// Whether a device that a selector matched may be taken: 1 when it is not
// a hub and its interface 0, if it has one, is of the HID class; 0 when it
// must be passed over; or a negative libusb code. Reads only the cached
// descriptors, so nothing is opened to decide.
int dev_may_take(libusb_device *dev, const libusb_device_descriptor &desc)
{
    // Taking interface 0 of a hub cuts off every device behind it.
    if (desc.bDeviceClass == LIBUSB_CLASS_HUB)
        return 0;
    // The cached descriptors answer without opening the device. An
    // unconfigured device has no interface 0: the claim will say so.
    libusb_config_descriptor *raw = nullptr;
    const int r = libusb_get_active_config_descriptor(dev, &raw);
    if (r == LIBUSB_ERROR_NOT_FOUND)
        return 1;
    if (r < 0)
        return r;
    const std::unique_ptr<libusb_config_descriptor, ConfigFree> config(raw);
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface &iface = config->interface[i];
        if (iface.num_altsetting < 1 || iface.altsetting[0].bInterfaceNumber != INTERFACE)
            continue;
        // A disk's or a camera's driver knows nothing of HID requests, and
        // detaching it loses the device until it is replugged.
        return iface.altsetting[0].bInterfaceClass == LIBUSB_CLASS_HID ? 1 : 0;
    }
    return 1;
}

// The device the exchange is for: the first in list order whose name holds
// the selector, of those dev_may_take allows. Returns 0 (found is null when
// none matches) or the code of a descriptor that cannot be read.
int find_device(const char *selector, libusb_device *const *list, libusb_device **found)
{
    *found = nullptr;
    for (ssize_t i = 0; list[i] != nullptr; ++i) {
        libusb_device *dev = list[i];
        libusb_device_descriptor desc;
        const int r = libusb_get_device_descriptor(dev, &desc);
        if (r < 0)
            return r;
        char devname[1024];
        format_name(devname, sizeof devname, desc, dev);
        if (std::strstr(devname, selector) == nullptr)
            continue;
        const int may = dev_may_take(dev, desc);
        if (may < 0)
            return may;
        if (may == 1) {
            *found = dev;
            break;
        }
    }
    return 0;
}

} // namespace

int with_device(const char *selector, int (*use)(libusb_device *dev, void *ctx), void *ctx)
{
    if (selector[0] == '\0')
        return -1;

    libusb_device **raw = nullptr;
    const ssize_t n = libusb_get_device_list(nullptr, &raw);
    if (n < 0)
        return static_cast<int>(n);
    DeviceList list(raw);

    libusb_device *dev = nullptr;
    const int r = find_device(selector, list.get(), &dev);
    if (r < 0)
        return r;
    return use(dev, ctx);
}

int device_spot(libusb_device *dev, DeviceSpot &spot)
{
    libusb_device_descriptor desc;
    const int d = libusb_get_device_descriptor(dev, &desc);
    if (d < 0)
        return d;
    spot.bus = libusb_get_bus_number(dev);
    spot.address = libusb_get_device_address(dev);
    format_name(spot.name, sizeof spot.name, desc, dev);
    return 0;
}

int open_sysfs_dir(libusb_device *dev)
{
    // A device is at most 7 hubs deep.
    std::array<std::uint8_t, 7> ports{};
    const int n = libusb_get_port_numbers(dev, ports.data(), static_cast<int>(ports.size()));
    if (n < 1)
        return -1;
    std::array<char, 64> path{};
    int len = std::snprintf(path.data(), path.size(), "/sys/bus/usb/devices/%d", libusb_get_bus_number(dev));
    for (int i = 0; i < n && len > 0 && static_cast<std::size_t>(len) < path.size(); ++i)
        len += std::snprintf(path.data() + len, path.size() - static_cast<std::size_t>(len), "%c%d", i == 0 ? '-' : '.',
                             ports[static_cast<std::size_t>(i)]);
    if (len <= 0 || static_cast<std::size_t>(len) >= path.size())
        return -1;
    return open(path.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

extern "C" int print_devs(int vid, int pid)
{
    UsbSession usb;
    if (usb.rc < 0)
        return usb.rc;

    libusb_device **raw = nullptr;
    const ssize_t n = libusb_get_device_list(nullptr, &raw);
    if (n < 0)
        return static_cast<int>(n);
    DeviceList list(raw);

    int out_err = 0;
    for (ssize_t i = 0; list[i] != nullptr && out_err == 0; ++i) {
        libusb_device *dev = list[i];
        libusb_device_descriptor desc;
        // No line end, deliberately: scripts match the message byte for byte.
        if (libusb_get_device_descriptor(dev, &desc) < 0) {
            std::fputs("failed to get device descriptor", stderr);
            return -1;
        }
        const int product = pid == -1 ? desc.idProduct : pid;
        if (desc.idVendor != vid || desc.idProduct != product)
            continue;
        char name[1024];
        format_name(name, sizeof name, desc, dev);
        if (std::printf("%s\n", name) < 0)
            out_err = errno != 0 ? errno : EIO;
    }
    // Buffered lines only fail when flushed: check before calling it a success.
    if (out_err == 0 && (std::fflush(stdout) != 0 || std::ferror(stdout)))
        out_err = errno != 0 ? errno : EIO;
    if (out_err != 0) {
        report_output_error(out_err);
        return -1;
    }
    return 0;
}

extern "C" int dev_open(char *devpath, libusb_device_handle **devh)
{
    if (devpath == nullptr || devh == nullptr)
        return -1;
    *devh = nullptr;
    return with_device(
        devpath,
        [](libusb_device *dev, void *ctx) {
            if (dev == nullptr)
                return 0;
            auto **handle = static_cast<libusb_device_handle **>(ctx);
            const int o = libusb_open(dev, handle);
            if (o < 0)
                *handle = nullptr;
            // The open handle holds its own reference to the device.
            return o < 0 ? o : 0;
        },
        devh);
}
