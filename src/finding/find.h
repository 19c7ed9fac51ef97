// SPDX-License-Identifier: MIT
// Finding the reader an exchange is for. Not public (dev_open, in device.h,
// is built on it).
#ifndef QUODLIN_FIND_H
#define QUODLIN_FIND_H

#include <memory>
#include <vector>

#include <libusb.h>

#include "finding/criteria.h"

struct ExchangeParams;

// A reference of our own to a device, let go with libusb_unref_device. It
// must go before libusb's session ends.
struct DeviceUnref {
    void operator()(libusb_device *dev) const { libusb_unref_device(dev); }
};
using DeviceRef = std::unique_ptr<libusb_device, DeviceUnref>;

// The first device in list order whose name holds the selector (null: any
// name) and that has the criteria's port path and serial number, passing
// over hubs and devices whose interface 0 is not of the HID class, into
// found (left null when none matches). libusb must be initialised. Returns
// 0, -1 for an empty selector, or the code of a failed lookup.
int find_reader(const char *selector, const Criteria &criteria, DeviceRef &found);

// Whether dev's active configuration, as libusb has it from the
// descriptors, has no interface 0: a wait brings it none, as the kernel
// makes every interface of a configuration when it sets it, so such a
// device is there as it is, and its claim says what it lacks. False for a
// device not configured yet, and where the descriptors cannot be read.
bool lacks_interface_0(libusb_device *dev);

// With p.verbose, "chose NAME port=PATH serial=SN (N matched)": the device
// found, and how many find_reader could have picked.
void tell_chosen(const ExchangeParams &p, libusb_device *dev);
// Every device find_reader would pass in list order, not the first alone,
// into found (left empty when none matches). Returns as find_reader does.
int find_readers(const char *selector, const Criteria &criteria, std::vector<DeviceRef> &found);

// The reader of exchange p: p.reader when the caller found it already, or
// else as find_reader finds it.
int reader_for(const ExchangeParams &p, DeviceRef &found);

// libusb's start for a look at the readers, whose result is rc: rc, said
// as a step with p.verbose when it failed. (No fixed message says it: a
// start that fails in the middle of a wait would end the run unexplained.)
int usb_started(const ExchangeParams &p, int rc);

// "Device not found: SELECTOR", and the criteria given; nothing while the
// wait for the reader goes on (p.looking).
void say_not_found(const ExchangeParams &p);

#endif
