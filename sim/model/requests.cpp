// SPDX-License-Identifier: MIT
#include "requests.h"

namespace model {

// Turns the eight raw bytes of a setup packet into fields, then sorts those fields into the kinds
// of request the reader tells apart. parse_setup joins each 16-bit field low byte first and is
// given no length, so its caller must supply eight bytes. classify decides from the fields alone,
// and request_name turns its answer into the word a trace line prints.
Setup parse_setup(const std::uint8_t *p)
{
    Setup s;
    s.bmRequestType = p[0];
    s.bRequest = p[1];
    s.wValue = static_cast<std::uint16_t>(p[2] | (p[3] << 8));
    s.wIndex = static_cast<std::uint16_t>(p[4] | (p[5] << 8));
    s.wLength = static_cast<std::uint16_t>(p[6] | (p[7] << 8));
    return s;
}

Request classify(const Setup &s)
{
    // Both report requests need wValue 0x0300, type 3 in the high byte and ID 0 in the low one;
    // another type, ID or interface makes them Unknown.
    const bool report_0 = s.wValue == FEATURE_REPORT_0 && s.wIndex == 0;
    switch (s.bmRequestType) {
    case CLASS_INTERFACE_OUT:
        if (s.bRequest == HID_SET_REPORT && report_0)
            return Request::SetReport;
        // wValue is left out of the test: whatever idle rate the host asks for, this is still
        // SetIdle.
        if (s.bRequest == HID_SET_IDLE && s.wIndex == 0)
            return Request::SetIdle;
        return Request::Unknown;
    case CLASS_INTERFACE_IN:
        return s.bRequest == HID_GET_REPORT && report_0 ? Request::GetReport : Request::Unknown;
    case LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_STANDARD | LIBUSB_RECIPIENT_DEVICE:
    case LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_STANDARD | LIBUSB_RECIPIENT_INTERFACE:
    case LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_STANDARD | LIBUSB_RECIPIENT_ENDPOINT:
        if (s.bRequest == LIBUSB_REQUEST_GET_STATUS)
            return Request::GetStatus;
        // The low five bits hold the recipient. The three recipients share this branch, so an
        // endpoint has to be ruled out here.
        if (s.bRequest == LIBUSB_REQUEST_GET_DESCRIPTOR &&
            (s.bmRequestType & 0x1f) != LIBUSB_RECIPIENT_ENDPOINT)
            return Request::GetDescriptor;
        return Request::Unknown;
    case LIBUSB_ENDPOINT_OUT | LIBUSB_REQUEST_TYPE_STANDARD | LIBUSB_RECIPIENT_DEVICE:
    case LIBUSB_ENDPOINT_OUT | LIBUSB_REQUEST_TYPE_STANDARD | LIBUSB_RECIPIENT_INTERFACE:
    case LIBUSB_ENDPOINT_OUT | LIBUSB_REQUEST_TYPE_STANDARD | LIBUSB_RECIPIENT_ENDPOINT:
        return s.bRequest == LIBUSB_REQUEST_SET_FEATURE || s.bRequest == LIBUSB_REQUEST_CLEAR_FEATURE
                   ? Request::Feature
                   : Request::Unknown;
    default:
        return Request::Unknown;
    }
}

const char *request_name(Request r)
{
    switch (r) {
    case Request::SetReport: return "SET";
    case Request::GetReport: return "GET";
    case Request::GetDescriptor: return "GET_DESCRIPTOR";
    case Request::GetStatus: return "GET_STATUS";
    case Request::Feature: return "FEATURE";
    case Request::SetIdle: return "SET_IDLE";
    case Request::Unknown: return "OTHER";
    }
    return "?";
}

}  // namespace model
