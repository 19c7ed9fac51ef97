// SPDX-License-Identifier: MIT
#include "lookup.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>
#include <libudev.h>
#include <libusb.h>

#include "device.h"
#include "exchange.h"
#include "json_objects.h"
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

// Where dev is plugged, as libusb knows it from the kernel: no ports for a
// root hub.
PortPath port_of(libusb_device *dev)
{
    PortPath port;
    port.bus = libusb_get_bus_number(dev);
    const int n = libusb_get_port_numbers(dev, port.ports.data(), PORTS_MAX);
    port.depth = n > 0 ? n : 0;
    return port;
}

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
int facts_of(udev *u, libusb_device *dev, const PortPath &port, DeviceFacts &facts)
{
    facts = DeviceFacts{};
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

// udev, started on first use: only a serial number or a long listing needs
// it.
struct LazyUdev {
    Udev u;
    udev *get()
    {
        if (!u)
            u.reset(udev_new());
        return u.get();
    }
};

// Whether dev has the criteria's port path and serial number. Returns 1, 0,
// or a negative libusb code.
int meets(libusb_device *dev, const Criteria &criteria, LazyUdev &u, DeviceFacts &facts)
{
    const PortPath port = port_of(dev);
    if (criteria.port.depth > 0 && !(port == criteria.port))
        return 0;
    if (!criteria.has_serial)
        return 1;
    if (u.get() == nullptr)
        return LIBUSB_ERROR_NO_MEM;
    const int r = facts_of(u.get(), dev, port, facts);
    if (r < 0)
        return r;
    // A device without a serial number has none to match.
    return !facts.serial.empty() && facts.serial == criteria.serial ? 1 : 0;
}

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
// the selector and that meets the criteria, of those dev_may_take allows.
// Returns 0 (found is null when none matches) or the code of a descriptor
// that cannot be read.
int find_device(const Target &target, libusb_device *const *list, libusb_device **found)
{
    *found = nullptr;
    LazyUdev u;
    for (ssize_t i = 0; list[i] != nullptr; ++i) {
        libusb_device *dev = list[i];
        libusb_device_descriptor desc;
        const int r = libusb_get_device_descriptor(dev, &desc);
        if (r < 0)
            return r;
        char devname[1024];
        format_name(devname, sizeof devname, desc, dev);
        if (target.selector != nullptr && std::strstr(devname, target.selector) == nullptr)
            continue;
        DeviceFacts facts;
        const int m = meets(dev, target.criteria, u, facts);
        if (m < 0)
            return m;
        if (m == 0)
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

int with_device(const Target &target, int (*use)(libusb_device *dev, void *ctx), void *ctx)
{
    if (target.selector != nullptr && target.selector[0] == '\0')
        return -1;

    libusb_device **raw = nullptr;
    const ssize_t n = libusb_get_device_list(nullptr, &raw);
    if (n < 0)
        return static_cast<int>(n);
    DeviceList list(raw);

    libusb_device *dev = nullptr;
    const int r = find_device(target, list.get(), &dev);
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
    const PortPath port = port_of(dev);
    if (port.depth < 1)
        return -1;
    const std::string path = "/sys/bus/usb/devices/" + port_path_text(port);
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void say_not_found(const Target &target)
{
    const std::string criteria = criteria_text(target.criteria);
    // Without a selector the criteria alone say what was looked for.
    const char *tail = criteria.c_str() + (target.selector == nullptr && !criteria.empty() ? 1 : 0);
    std::fprintf(stderr, "Device not found: %s%s\n", target.selector != nullptr ? target.selector : "", tail);
}

int device_facts(libusb_device *dev, DeviceFacts &facts)
{
    const Udev u(udev_new());
    if (!u)
        return LIBUSB_ERROR_NO_MEM;
    return facts_of(u.get(), dev, port_of(dev), facts);
}

int list_devices(int vid, int pid, const Criteria &criteria, ListForm form)
{
    UsbSession usb;
    if (usb.rc < 0)
        return usb.rc;

    libusb_device **raw = nullptr;
    const ssize_t n = libusb_get_device_list(nullptr, &raw);
    if (n < 0)
        return static_cast<int>(n);
    DeviceList list(raw);

    LazyUdev u;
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
        DeviceFacts facts;
        const int m = meets(dev, criteria, u, facts);
        if (m < 0)
            return m;
        if (m == 0)
            continue;
        char name[1024];
        format_name(name, sizeof name, desc, dev);
        int printed = 0;
        if (form != ListForm::Names) {
            // meets() read sysfs only for a serial number.
            const PortPath port = port_of(dev);
            if (!criteria.has_serial) {
                const int r = u.get() == nullptr ? LIBUSB_ERROR_NO_MEM : facts_of(u.get(), dev, port, facts);
                if (r < 0)
                    return r;
            }
            if (form == ListForm::Json) {
                const std::string line = device_object(name, desc.idVendor, desc.idProduct, libusb_get_bus_number(dev),
                                                       libusb_get_device_address(dev), port_path_text(port), facts);
                printed = std::fputs(line.c_str(), stdout);
            } else {
                printed = std::printf("%s port=%s serial=%s driver=%s hidraw=%s manufacturer=%s product=%s\n", name,
                                      encode_value(port_path_text(port)).c_str(), encode_value(facts.serial).c_str(),
                                      encode_value(facts.driver).c_str(), encode_value(facts.hidraw).c_str(),
                                      encode_value(facts.manufacturer).c_str(), encode_value(facts.product).c_str());
            }
        } else {
            printed = std::printf("%s\n", name);
        }
        if (printed < 0)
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

extern "C" int print_devs(int vid, int pid) { return list_devices(vid, pid, Criteria{}, ListForm::Names); }

extern "C" int dev_open(char *devpath, libusb_device_handle **devh)
{
    if (devpath == nullptr || devh == nullptr)
        return -1;
    *devh = nullptr;
    Target target;
    target.selector = devpath;
    return with_device(
        target,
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
