// SPDX-License-Identifier: MIT
// The wire as the simulated reader sees it: setup packets, and which request
// each one is. Written from the USB and HID class definitions on their own,
// apart from the product's constants, so that a wrong constant in the product
// shows up as a request the reader does not know.
#ifndef QUODLIN_SIM_MODEL_REQUESTS_H
#define QUODLIN_SIM_MODEL_REQUESTS_H

#include <libusb.h>

#include <cstdint>
#include <vector>

namespace model {

using Bytes = std::vector<std::uint8_t>;

// HID class requests and report types (HID 1.11, 7.2); libusb has only the
// standard ones.
constexpr std::uint8_t HID_GET_REPORT = 0x01;
constexpr std::uint8_t HID_SET_REPORT = 0x09;
constexpr std::uint8_t HID_SET_IDLE = 0x0a;
constexpr std::uint8_t HID_REPORT_TYPE_FEATURE = 0x03;

// Standard descriptor types libusb does not name.
constexpr std::uint8_t DT_DEVICE_QUALIFIER = 0x06;

// A class request to an interface, each way.
constexpr std::uint8_t CLASS_INTERFACE_OUT =
    LIBUSB_ENDPOINT_OUT | LIBUSB_REQUEST_TYPE_CLASS | LIBUSB_RECIPIENT_INTERFACE;
constexpr std::uint8_t CLASS_INTERFACE_IN = LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_CLASS | LIBUSB_RECIPIENT_INTERFACE;

// wValue of a GET_REPORT or SET_REPORT: report type, then report ID. The
// reader has no report IDs, so its only Feature report is number 0.
constexpr std::uint16_t FEATURE_REPORT_0 = HID_REPORT_TYPE_FEATURE << 8;

struct Setup {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;
};

// Reads the 8-byte little-endian setup packet.
Setup parse_setup(const std::uint8_t *packet);

inline bool device_to_host(const Setup &s) { return (s.bmRequestType & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN; }
inline bool to_interface(const Setup &s) { return (s.bmRequestType & 0x1f) == LIBUSB_RECIPIENT_INTERFACE; }

// What a request is to the reader. SetReport and GetReport are the tool's
// traffic: Feature report 0 of interface 0. The others are what a host's
// kernel asks of any HID device.
enum class Request : std::uint8_t {
    SetReport,
    GetReport,
    GetDescriptor,  // standard, to the device or to interface 0
    GetStatus,
    Feature,        // SET_FEATURE or CLEAR_FEATURE
    SetIdle,
    Unknown,        // stalled
};

Request classify(const Setup &s);

// The request's name in a trace line: SET, GET, OTHER for an unknown one.
const char *request_name(Request r);

}  // namespace model

#endif
