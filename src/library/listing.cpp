// SPDX-License-Identifier: MIT
#include "library/listing.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <libusb.h>

#include "decoders/report_descriptor.h"
#include "finding/find.h"
#include "finding/wait.h"
#include "output/json_objects.h"
#include "output/output.h"
#include "text/values.h"

namespace {

// What a listing of these ids with the criteria shows.
DeviceFilter listing_filter(int vid, int pid, const Criteria &criteria)
{
    DeviceFilter filter;
    filter.by_ids = true;
    filter.vid = vid;
    filter.pid = pid;
    filter.criteria = criteria;
    return filter;
}

} // namespace

int list_devices(int vid, int pid, const Criteria &criteria, ListForm form, bool quiet, bool *unended, bool descriptor)
{
    UsbSession usb;
    if (usb.rc < 0)
        return usb.rc;
    const DeviceFilter filter = listing_filter(vid, pid, criteria);
    DeviceWalk walk;
    int r = walk_start(walk, filter);
    if (r < 0)
        return r;

    Candidate c;
    int out_err = 0;
    bool first = true;
    while (out_err == 0 && (r = walk_next(walk, c)) > 0) {
        char name[1024];
        device_name(name, sizeof name, c.desc.idVendor, c.desc.idProduct, libusb_get_bus_number(c.dev),
                    libusb_get_device_address(c.dev));
        // The walk read sysfs only for a serial number.
        if (form != ListForm::Names && !c.facts_read && (r = device_facts(walk.udev, c.dev, c.facts)) < 0)
            return r;
        if (descriptor && (r = report_descriptor_of(walk.udev, c.dev, c.facts.descriptor.emplace())) < 0)
            return r;
        std::string text;
        // With the descriptors, a blank line before each device but the first.
        if (descriptor && form != ListForm::Json && !first)
            text = "\n";
        first = false;
        if (form == ListForm::Json) {
            text += device_object(name, c.desc.idVendor, c.desc.idProduct, libusb_get_bus_number(c.dev),
                                  libusb_get_device_address(c.dev), port_path_text(port_of(c.dev)), c.facts);
        } else if (form == ListForm::Long) {
            text += std::string(name) + " port=" + encode_value(port_path_text(port_of(c.dev))) +
                    " serial=" + encode_value(c.facts.serial) + " driver=" + encode_value(c.facts.driver) +
                    " hidraw=" + encode_value(c.facts.hidraw) + " manufacturer=" + encode_value(c.facts.manufacturer) +
                    " product=" + encode_value(c.facts.product) + "\n";
        } else {
            text += std::string(name) + "\n";
        }
        if (descriptor && form != ListForm::Json) {
            const HidReportDescriptor &hid = *c.facts.descriptor;
            text += hid.absent.empty() ? descriptor_text(DescriptorBytes(hid.bytes.data(), hid.bytes.size()))
                                       : "no report descriptor: " + hid.absent + "\n";
        }
        if (std::fputs(text.c_str(), stdout) < 0)
            out_err = errno != 0 ? errno : EIO;
    }
    // No line end, deliberately: scripts match the message byte for byte.
    if (walk.bad_descriptor) {
        if (!quiet)
            std::fputs("failed to get device descriptor", stderr);
        if (unended != nullptr && !quiet)
            *unended = true;
        return -1;
    }
    if (r < 0)
        return r;
    // Buffered lines only fail when flushed: check before calling it a success.
    if (out_err == 0 && (std::fflush(stdout) != 0 || std::ferror(stdout)))
        out_err = errno != 0 ? errno : EIO;
    if (out_err != 0) {
        if (!quiet)
            report_output_error(out_err);
        return -1;
    }
    return 0;
}

int any_listed(int vid, int pid, const Criteria &criteria)
{
    const DeviceFilter filter = listing_filter(vid, pid, criteria);
    DeviceWalk walk;
    int r = walk_start(walk, filter);
    if (r < 0)
        return r;
    Candidate c;
    while ((r = walk_next(walk, c)) > 0) {
        // As a command takes it: one still being configured has no
        // interface 0 yet, and so no driver or node to list.
        bool never_interface_0 = false;
        if ((r = reader_there(c.dev, false, never_interface_0)) != 0)
            return r;
    }
    if (walk.bad_descriptor)
        return -1;
    return r;
}

namespace {

// One look for a device to list: 1 when one is there, 0 when none is yet,
// or the code of a failed lookup.
int look_for_listing(int vid, int pid, const Criteria &criteria)
{
    const UsbSession usb;
    if (usb.rc < 0)
        return usb.rc;
    return any_listed(vid, pid, criteria);
}

} // namespace

int wait_for_listing(int vid, int pid, const Criteria &criteria, int wait)
{
    if (wait == WAIT_NONE)
        return 0;
    char selector[64];
    format_selector(selector, sizeof selector, vid, pid);
    // A pid of -1 lists every product of the vendor: the events of any of
    // them may bring one.
    char vendor[64];
    std::snprintf(vendor, sizeof vendor, "vid_%04x:", static_cast<unsigned>(vid));
    ReaderWait until(wait, pid == -1 ? vendor : selector, criteria);
    int r;
    for (;;) {
        r = look_for_listing(vid, pid, criteria);
        if (r != 0)
            break;
        const int next = until.next();
        if (next == LIBUSB_ERROR_TIMEOUT) {
            // The bound has passed: once more, as if there were no wait.
            r = look_for_listing(vid, pid, criteria);
            break;
        }
        if (next < 0)
            return next;
    }
    if (r == 1)
        return 0;
    if (r < 0)
        return r;
    std::fprintf(stderr, "Device not found: %s%s\n", selector, criteria_text(criteria).c_str());
    return LIBUSB_ERROR_NO_DEVICE;
}
