// SPDX-License-Identifier: MIT
#include "descriptors.h"

#include <array>
#include <string_view>

namespace model {

namespace {

constexpr std::uint8_t lo(unsigned v) { return static_cast<std::uint8_t>(v & 0xff); }
constexpr std::uint8_t hi(unsigned v) { return static_cast<std::uint8_t>((v >> 8) & 0xff); }

constexpr std::uint8_t HID_DESCRIPTOR_SIZE = 9;

// String descriptor indices.
constexpr std::uint8_t STRING_MANUFACTURER = 1;
constexpr std::uint8_t STRING_PRODUCT = 2;
constexpr std::uint8_t STRING_SERIAL = 3;

// clang-format off
// Vendor-defined page; one 8-byte Input and one 8-byte Feature report, no
// report IDs, so the tool's report 0 is the only Feature report there is.
constexpr std::array<std::uint8_t, 25> REPORT_DESCRIPTOR = {
    0x06, 0x00, 0xff,        // Usage Page (Vendor 0xff00)
    0x09, 0x01,              // Usage (1)
    0xa1, 0x01,              // Collection (Application)
    0x15, 0x00,              //   Logical Minimum (0)
    0x26, 0xff, 0x00,        //   Logical Maximum (255)
    0x75, 0x08,              //   Report Size (8)
    0x95, REPORT_SIZE,       //   Report Count (8)
    0x09, 0x01,              //   Usage (1)
    0x81, 0x02,              //   Input (Data, Variable, Absolute)
    0x09, 0x02,              //   Usage (2)
    0xb1, 0x02,              //   Feature (Data, Variable, Absolute)
    0xc0,                    // End Collection
};
// clang-format on
static_assert(REPORT_DESCRIPTOR.back() == 0xc0, "the array is longer than the descriptor");

std::uint8_t string_index(const std::string &text, std::uint8_t index) { return text.empty() ? 0 : index; }

bool is_hid(const Device &d) { return d.interface_class == LIBUSB_CLASS_HID; }

}  // namespace

Bytes device_descriptor(const Device &d)
{
    return {
        LIBUSB_DT_DEVICE_SIZE, LIBUSB_DT_DEVICE,
        0x00, 0x02,  // USB 2.0
        d.device_class, 0x00, 0x00,  // subclass, protocol
        d.max_packet_size0,
        lo(d.vid), hi(d.vid), lo(d.pid), hi(d.pid),
        lo(d.bcd_device), hi(d.bcd_device),
        string_index(d.manufacturer, STRING_MANUFACTURER),
        string_index(d.product, STRING_PRODUCT),
        string_index(d.serial, STRING_SERIAL),
        1,  // bNumConfigurations
    };
}

Bytes hid_descriptor(const Device &d)
{
    const auto size = static_cast<unsigned>(report_descriptor(d).size());
    // HID 1.11, no country, one class descriptor: the report descriptor.
    return {HID_DESCRIPTOR_SIZE, LIBUSB_DT_HID, 0x11, 0x01, 0, 1, LIBUSB_DT_REPORT, lo(size), hi(size)};
}

Bytes report_descriptor(const Device &d)
{
    if (!d.hid_report_descriptor.empty())
        return d.hid_report_descriptor;
    return Bytes(REPORT_DESCRIPTOR.begin(), REPORT_DESCRIPTOR.end());
}

Bytes configuration_descriptor(const Device &d)
{
    const Bytes hid = is_hid(d) ? hid_descriptor(d) : Bytes();
    const unsigned total = LIBUSB_DT_CONFIG_SIZE + LIBUSB_DT_INTERFACE_SIZE + hid.size() + LIBUSB_DT_ENDPOINT_SIZE;
    // Configuration 1 of one interface, bus powered, 100 mA.
    Bytes c = {LIBUSB_DT_CONFIG_SIZE, LIBUSB_DT_CONFIG, lo(total), hi(total), 1, 1, 0, 0x80, 50};
    // One interface, one endpoint, no subclass (no boot protocol), no protocol.
    const Bytes iface = {LIBUSB_DT_INTERFACE_SIZE, LIBUSB_DT_INTERFACE, d.interface_number, 0, 1, d.interface_class,
                         0, 0, 0};
    const Bytes ep = {LIBUSB_DT_ENDPOINT_SIZE, LIBUSB_DT_ENDPOINT, INTERRUPT_IN_EP, LIBUSB_TRANSFER_TYPE_INTERRUPT,
                      REPORT_SIZE, 0, INTERRUPT_INTERVAL_MS};
    c.insert(c.end(), iface.begin(), iface.end());
    c.insert(c.end(), hid.begin(), hid.end());
    c.insert(c.end(), ep.begin(), ep.end());
    return c;
}

Bytes string_descriptor(const Device &d, std::uint8_t index)
{
    if (index == 0)
        return {4, LIBUSB_DT_STRING, 0x09, 0x04};  // US English
    std::string_view text;
    if (index == string_index(d.manufacturer, STRING_MANUFACTURER))
        text = d.manufacturer;
    else if (index == string_index(d.product, STRING_PRODUCT))
        text = d.product;
    else if (index == string_index(d.serial, STRING_SERIAL))
        text = d.serial;
    else
        return {};
    Bytes out{static_cast<std::uint8_t>(2 + 2 * text.size()), LIBUSB_DT_STRING};
    for (char c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

Bytes sysfs_descriptors(const Device &d)
{
    Bytes b = device_descriptor(d);
    const Bytes c = configuration_descriptor(d);
    b.insert(b.end(), c.begin(), c.end());
    return b;
}

std::optional<Bytes> get_descriptor(const Device &d, const Setup &s)
{
    const std::uint8_t type = hi(s.wValue);
    const std::uint8_t index = lo(s.wValue);
    Bytes answer;
    if (!to_interface(s)) {
        if (type == LIBUSB_DT_DEVICE)
            answer = device_descriptor(d);
        else if (type == LIBUSB_DT_CONFIG && index == 0)
            answer = configuration_descriptor(d);
        else if (type == LIBUSB_DT_STRING)
            answer = string_descriptor(d, index);
        // A full-speed-only device has no device qualifier: stalling says so.
    } else if (s.wIndex == d.interface_number && is_hid(d)) {
        if (type == LIBUSB_DT_REPORT)
            answer = report_descriptor(d);
        else if (type == LIBUSB_DT_HID)
            answer = hid_descriptor(d);
    }
    if (answer.empty())
        return std::nullopt;
    if (answer.size() > s.wLength)
        answer.resize(s.wLength);
    return answer;
}

}  // namespace model
