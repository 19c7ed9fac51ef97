// SPDX-License-Identifier: MIT
// Feature report 0 of interface 0, the one the exchange is carried by, and
// the two ways of moving it: a control transfer over usbfs (usbfs_reports.cpp)
// or a Feature ioctl on the interface's hidraw node (hidraw_reports.cpp).
// Not public.
#ifndef QUODLIN_REPORTS_H
#define QUODLIN_REPORTS_H

// The tag names the same type as libusb.h's typedef; only pointers pass here.
struct libusb_device_handle;

// The interface whose Feature report 0 carries the exchange.
constexpr int INTERFACE = 0;

// Command bytes carried by one report, and bytes in one reply report: the
// most either way of reaching the device is asked to move at once.
constexpr int CMD_MAX = 8;
constexpr int REPORT_LEN = 8;
constexpr int REPORT_MAX = CMD_MAX > REPORT_LEN ? CMD_MAX : REPORT_LEN;

// How an exchange reaches the reader: an open usbfs handle whose interface
// 0 is claimed, or else an open hidraw node; and each report's bound.
struct Transport {
    libusb_device_handle *usb = nullptr;
    int hidraw = -1;
    unsigned timeout_ms = 0; // 0: none
};

// Each moves one report of len bytes (at most REPORT_MAX) and returns the
// bytes moved or a negative libusb code; LIBUSB_ERROR_INTERRUPTED when a stop
// request cut it short (a usbfs transfer is cancelled then; a hidraw ioctl
// cannot be). A short GET_REPORT leaves the rest of data as it was. With a
// timeout_ms, LIBUSB_ERROR_TIMEOUT for one that took longer: a usbfs
// transfer is cancelled at the bound; a hidraw ioctl cannot be cut short,
// so one that returns past it counts as timed out, whatever it brought.
int usbfs_set_report(libusb_device_handle *devh, unsigned char *data, int len, unsigned timeout_ms);
int usbfs_get_report(libusb_device_handle *devh, unsigned char *data, int len, unsigned timeout_ms);
int hidraw_set_report(int fd, unsigned char *data, int len, unsigned timeout_ms);
int hidraw_get_report(int fd, unsigned char *data, int len, unsigned timeout_ms);

inline int set_report(const Transport &t, unsigned char *data, int len)
{
    return t.usb != nullptr ? usbfs_set_report(t.usb, data, len, t.timeout_ms)
                            : hidraw_set_report(t.hidraw, data, len, t.timeout_ms);
}

inline int get_report(const Transport &t, unsigned char *data, int len)
{
    return t.usb != nullptr ? usbfs_get_report(t.usb, data, len, t.timeout_ms)
                            : hidraw_get_report(t.hidraw, data, len, t.timeout_ms);
}

// The libusb code the usbfs path would report for this errno of a hidraw
// call, so that either path ends with the same status for the same fault.
int hidraw_code(int err);

#endif
