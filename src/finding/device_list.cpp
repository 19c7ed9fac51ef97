// SPDX-License-Identifier: MIT
#include "finding/device_list.h"

#include <cstring>

#include "finding/naming.h"

UsbSession::UsbSession() : rc(libusb_init(nullptr)) {}

UsbSession::~UsbSession() { end(); }

void UsbSession::end()
{
    if (rc >= 0)
        libusb_exit(nullptr);
    rc = -1;
}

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
    format_name(name, sizeof name, c.desc, c.dev);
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
