// SPDX-License-Identifier: MIT
#include "finding/find.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "text/values.h"

UsbSession::UsbSession() : rc(libusb_init(nullptr)) {}

UsbSession::~UsbSession() { end(); }

void UsbSession::end()
{
    if (rc >= 0)
        libusb_exit(nullptr);
    rc = -1;
}

void DeviceUnref::operator()(libusb_device *dev) const { libusb_unref_device(dev); }

// ---- The walk over libusb's list

DeviceWalk::~DeviceWalk()
{
    if (list != nullptr)
        libusb_free_device_list(list, 1);
}

int walk_start(DeviceWalk &walk, const DeviceFilter &filter)
{
    walk.filter = filter;
    const ssize_t n = libusb_get_device_list(nullptr, &walk.list);
    if (n < 0) {
        walk.list = nullptr;
        return static_cast<int>(n);
    }
    return 0;
}

namespace {

// The name of a listed device.
void name_of(char *buf, std::size_t size, const libusb_device_descriptor &desc, libusb_device *dev)
{
    device_name(buf, size, desc.idVendor, desc.idProduct, libusb_get_bus_number(dev), libusb_get_device_address(dev));
}

// Whether c's device has the criteria's port path and serial number.
// Returns 1, 0, or a negative libusb code.
int meets(DeviceWalk &walk, const Criteria &criteria, Candidate &c)
{
    if (criteria.port.depth > 0 && !(port_of(c.dev) == criteria.port))
        return 0;
    if (!criteria.has_serial)
        return 1;
    const int r = device_facts(walk.udev, c.dev, c.facts);
    if (r < 0)
        return r;
    c.facts_read = true;
    // A device without a serial number has none to match.
    return !c.facts.serial.empty() && c.facts.serial == criteria.serial ? 1 : 0;
}

bool passes(const DeviceFilter &filter, const Candidate &c)
{
    if (filter.by_ids) {
        const int product = filter.pid == -1 ? c.desc.idProduct : filter.pid;
        return c.desc.idVendor == filter.vid && c.desc.idProduct == product;
    }
    if (filter.selector == nullptr)
        return true;
    char name[1024];
    name_of(name, sizeof name, c.desc, c.dev);
    return std::strstr(name, filter.selector) != nullptr;
}

} // namespace

int walk_next(DeviceWalk &walk, Candidate &c)
{
    while (walk.list != nullptr && walk.list[walk.next] != nullptr) {
        c = Candidate{};
        c.dev = walk.list[walk.next++];
        const int d = libusb_get_device_descriptor(c.dev, &c.desc);
        if (d < 0) {
            walk.bad_descriptor = true;
            return d;
        }
        if (!passes(walk.filter, c))
            continue;
        const int m = meets(walk, walk.filter.criteria, c);
        if (m != 0)
            return m;
    }
    return 0;
}

// ---- A device's place and name

int device_spot(libusb_device *dev, DeviceSpot &spot)
{
    libusb_device_descriptor desc;
    const int d = libusb_get_device_descriptor(dev, &desc);
    if (d < 0)
        return d;
    spot.bus = libusb_get_bus_number(dev);
    spot.address = libusb_get_device_address(dev);
    name_of(spot.name, sizeof spot.name, desc, dev);
    return 0;
}

std::string usbfs_node(libusb_device *dev)
{
    return usbfs_node_path(libusb_get_bus_number(dev), libusb_get_device_address(dev));
}

// ---- The readers a selection picks

namespace {

struct ConfigFree {
    void operator()(libusb_config_descriptor *c) const { libusb_free_config_descriptor(c); }
};

// Whether a device that a selector matched may be taken: 1 when it is not
// a hub and its interface 0, if it has one, is of the HID class; 0 when it
// must be passed over; or a negative libusb code. Reads only the cached
// descriptors, so nothing is opened to decide.
int may_take(libusb_device *dev, const libusb_device_descriptor &desc)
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

// Whether dev's active configuration, as libusb has it from the
// descriptors, has no interface 0: a wait brings it none, as the kernel
// makes every interface of a configuration when it sets it. False for a
// device not configured yet, and where the descriptors cannot be read.
bool lacks_interface_0(libusb_device *dev)
{
    libusb_config_descriptor *raw = nullptr;
    if (libusb_get_active_config_descriptor(dev, &raw) < 0)
        return false;
    const std::unique_ptr<libusb_config_descriptor, ConfigFree> config(raw);
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface &iface = config->interface[i];
        if (iface.num_altsetting >= 1 && iface.altsetting[0].bInterfaceNumber == INTERFACE)
            return false;
    }
    return true;
}

} // namespace

int find_readers(const char *selector, const Criteria &criteria, bool first_only, std::vector<DeviceRef> &found)
{
    found.clear();
    if (selector != nullptr && selector[0] == '\0')
        return -1;
    DeviceFilter filter;
    filter.selector = selector;
    filter.criteria = criteria;
    DeviceWalk walk;
    int r = walk_start(walk, filter);
    if (r < 0)
        return r;
    Candidate c;
    while ((r = walk_next(walk, c)) > 0) {
        const int may = may_take(c.dev, c.desc);
        if (may < 0)
            return may;
        if (may == 1) {
            found.emplace_back(libusb_ref_device(c.dev));
            if (first_only)
                return 0;
        }
    }
    return r;
}

int find_first_reader(const char *selector, const Criteria &criteria, DeviceRef &found)
{
    found.reset();
    std::vector<DeviceRef> first;
    const int r = find_readers(selector, criteria, true, first);
    if (r == 0 && !first.empty())
        found = std::move(first.front());
    return r;
}

int reader_there(libusb_device *dev, bool node, bool &never_interface_0)
{
    Udev u;
    DeviceFacts facts;
    const int r = device_facts(u, dev, facts);
    if (r < 0)
        return r;
    never_interface_0 = lacks_interface_0(dev);
    if (!facts.seen || !facts.settled)
        return 0;
    return (facts.interface && (!node || !facts.hidraw.empty())) || never_interface_0 ? 1 : 0;
}

std::string chosen_text(libusb_device *dev, const char *selector, const Criteria &criteria)
{
    DeviceSpot spot;
    if (device_spot(dev, spot) < 0)
        return "";
    Udev u;
    DeviceFacts facts;
    device_facts(u, dev, facts);
    std::vector<DeviceRef> all;
    find_readers(selector, criteria, false, all);
    return std::string("chose ") + spot.name + " port=" + encode_value(port_path_text(port_of(dev))) +
           " serial=" + encode_value(facts.serial) + " (" + std::to_string(all.size()) + " matched)";
}

std::vector<std::string> no_match_text(const char *selector, const Criteria &criteria, bool waited)
{
    std::vector<std::string> out;
    const std::string wanted = criteria_text(criteria);
    out.push_back(std::string("looked for a device whose name holds ") + (selector != nullptr ? selector : "anything") +
                  (wanted.empty() ? "" : ", with" + wanted) + ": none matches");
    DeviceWalk walk;
    if (walk_start(walk, DeviceFilter{}) < 0)
        return out;
    // The readers the name picks but the port or serial number does not,
    // and the other devices, by ids.
    std::size_t readers = 0;
    std::size_t others = 0;
    std::map<std::string, int> other_ids;
    Candidate c;
    while (walk_next(walk, c) > 0) {
        char name[1024];
        name_of(name, sizeof name, c.desc, c.dev);
        const bool named = selector == nullptr || std::strstr(name, selector) != nullptr;
        if (named && may_take(c.dev, c.desc) == 1) {
            DeviceFacts facts;
            device_facts(walk.udev, c.dev, facts);
            out.push_back(std::string("there is ") + name + " port=" + encode_value(port_path_text(port_of(c.dev))) +
                          " serial=" + encode_value(facts.serial));
            ++readers;
            continue;
        }
        if (c.desc.bDeviceClass == LIBUSB_CLASS_HUB)
            continue;
        char ids[32];
        std::snprintf(ids, sizeof ids, "%04x:%04x", c.desc.idVendor, c.desc.idProduct);
        ++other_ids[ids];
        ++others;
    }
    if (others > 0) {
        std::string list;
        for (const auto &[ids, n] : other_ids)
            list += (list.empty() ? "" : ", ") + ids + (n > 1 ? " (" + std::to_string(n) + ")" : "");
        out.push_back("other devices here, by VID:PID, hubs apart: " + list);
    }
    if (readers > 0)
        out.push_back("quodlin --long shows each one's port and serial number, as --port= and --serial= take them");
    else if (others > 0)
        out.push_back("if one of those is the reader, give its ids: -vVID -pPID (quodlin -vVID -pPID -l lists them)");
    else
        out.push_back(std::string("no device but hubs is seen here: is the reader plugged in") +
                      (waited ? "" : " (--wait waits for it)") + "? in a container, is /dev/bus/usb there?");
    return out;
}
