// SPDX-License-Identifier: MIT
#include "finding/find.h"

#include <string>

#include "finding/device_list.h"
#include "exchange/exchange_params.h"
#include "exchange/explain.h"
#include "exchange/messages.h"
#include "finding/naming.h"
#include "finding/sysfs.h"
#include "exchange/reports.h"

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

} // namespace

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

namespace {

// Starts walk over the devices whose name holds the selector and that meet
// the criteria. Returns what walk_start returns.
int walk_picked(DeviceWalk &walk, const char *selector, const Criteria &criteria)
{
    DeviceFilter filter;
    filter.selector = selector;
    filter.criteria = criteria;
    return walk_start(walk, filter);
}

// The devices find_reader passes, in list order: the first alone, or with
// every all of them.
int find_passed(const char *selector, const Criteria &criteria, bool every, std::vector<DeviceRef> &found)
{
    found.clear();
    if (selector != nullptr && selector[0] == '\0')
        return -1;
    DeviceWalk walk;
    int r = walk_picked(walk, selector, criteria);
    if (r < 0)
        return r;
    Candidate c;
    while ((r = walk_next(walk, c)) > 0) {
        const int may = may_take(c.dev, c.desc);
        if (may < 0)
            return may;
        if (may == 1) {
            found.emplace_back(libusb_ref_device(c.dev));
            if (!every)
                return 0;
        }
    }
    return r;
}

// How many devices find_reader may pick from.
int count_readers(const char *selector, const Criteria &criteria)
{
    std::vector<DeviceRef> all;
    find_passed(selector, criteria, true, all);
    return static_cast<int>(all.size());
}

} // namespace

int find_reader(const char *selector, const Criteria &criteria, DeviceRef &found)
{
    found.reset();
    std::vector<DeviceRef> first;
    const int r = find_passed(selector, criteria, false, first);
    if (r == 0 && !first.empty())
        found = std::move(first.front());
    return r;
}

int find_readers(const char *selector, const Criteria &criteria, std::vector<DeviceRef> &found)
{
    return find_passed(selector, criteria, true, found);
}

int reader_for(const ExchangeParams &p, DeviceRef &found)
{
    if (p.reader == nullptr)
        return find_reader(p.selector, p.criteria, found);
    found.reset(libusb_ref_device(p.reader));
    return 0;
}

void tell_chosen(const ExchangeParams &p, libusb_device *dev)
{
    if (!p.verbose)
        return;
    DeviceSpot spot;
    if (device_spot(dev, spot) < 0)
        return;
    Udev u;
    DeviceFacts facts;
    device_facts(u, dev, facts);
    step(p, "chose %s port=%s serial=%s (%d matched)", spot.name, encode_value(port_path_text(port_of(dev))).c_str(),
         encode_value(facts.serial).c_str(), count_readers(p.selector, p.criteria));
}

void say_not_found(const ExchangeParams &p)
{
    if (p.looking)
        return;
    const std::string criteria = criteria_text(p.criteria);
    // Without a selector the criteria alone say what was looked for.
    const char *tail = criteria.c_str() + (p.selector == nullptr && !criteria.empty() ? 1 : 0);
    say(p, "Device not found: %s%s\n", p.selector != nullptr ? p.selector : "", tail);
}

int usb_started(const ExchangeParams &p, int rc)
{
    if (rc < 0)
        step(p, "could not start libusb: %s", result_words(rc));
    return rc;
}
