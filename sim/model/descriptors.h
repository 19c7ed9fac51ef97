// SPDX-License-Identifier: MIT
// The reader's descriptors, built from its Device in one place, so that
// every bus serves the same bytes: the device and configuration descriptors
// (the configuration with interface 0, its HID descriptor and its interrupt
// IN endpoint), the HID report descriptor and the string descriptors.
#ifndef QUODLIN_SIM_MODEL_DESCRIPTORS_H
#define QUODLIN_SIM_MODEL_DESCRIPTORS_H

#include <cstdint>
#include <optional>

#include "requests.h"
#include "scenario.h"

namespace model {

// The interrupt IN endpoint of interface 0, which usbhid polls for Input
// reports, and the size of every report.
constexpr std::uint8_t INTERRUPT_IN_EP = LIBUSB_ENDPOINT_IN | 1;
constexpr std::uint8_t INTERRUPT_INTERVAL_MS = 10;
constexpr std::uint8_t REPORT_SIZE = 8;

Bytes device_descriptor(const Device &d);
// The whole configuration, as GET_DESCRIPTOR returns it for wTotalLength.
// The HID descriptor is there only when interface 0 is HID.
Bytes configuration_descriptor(const Device &d);
Bytes hid_descriptor(const Device &d);
Bytes report_descriptor(const Device &d);
// String descriptor `index` (0: the languages); empty when there is none.
Bytes string_descriptor(const Device &d, std::uint8_t index);

// The device descriptor followed by the configuration: what Linux shows in
// a USB device's sysfs `descriptors` file.
Bytes sysfs_descriptors(const Device &d);

// The answer to a standard GET_DESCRIPTOR, cut to wLength; none when the
// device stalls it.
std::optional<Bytes> get_descriptor(const Device &d, const Setup &s);

}  // namespace model

#endif
