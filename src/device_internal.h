// SPDX-License-Identifier: MIT
// Pieces of the exchange that the executable and the tests reach directly,
// and that the two ways of reaching the device share; not public.
#ifndef QUODLIN_DEVICE_INTERNAL_H
#define QUODLIN_DEVICE_INTERNAL_H

#include <libusb.h>

#include "utils.h"

// Whether a device that a selector matched may be taken: 1 when it is not
// a hub and its interface 0, if it has one, is of the HID class; 0 when it
// must be passed over; or a negative libusb code. Reads only the cached
// descriptors, so nothing is opened to decide. Every way of reaching a
// device picks by this rule.
int dev_may_take(libusb_device *dev, const libusb_device_descriptor &desc);

// One libusb lifetime on the default context.
struct UsbSession {
    int rc = libusb_init(nullptr);
    UsbSession() = default;
    UsbSession(const UsbSession &) = delete;
    UsbSession &operator=(const UsbSession &) = delete;
    ~UsbSession() { end(); }
    void end()
    {
        if (rc >= 0)
            libusb_exit(nullptr);
        rc = -1;
    }
};

// The LRC check byte: the exclusive OR of the first len bytes.
BYTE lrc(const unsigned char *data, int len);

// 1 when data is the end-of-reply report (0x15, then len - 1 zero bytes).
int isNAK(unsigned char *data, int len);

// Command bytes carried by one report, and bytes in one reply report: the
// most either way of reaching the device is asked to move at once.
constexpr int CMD_MAX = 8;
constexpr int REPORT_LEN = 8;
constexpr int REPORT_MAX = CMD_MAX > REPORT_LEN ? CMD_MAX : REPORT_LEN;

// How one exchange reaches Feature report 0 of interface 0: over usbfs, or
// through the hidraw node of the driver that keeps the interface. Each call
// moves one report of len bytes and returns the bytes moved or a negative
// libusb code; LIBUSB_ERROR_INTERRUPTED when a stop request cut it short
// (over usbfs a transfer is cancelled then; a hidraw ioctl cannot be).
struct ReportIo {
    int (*set_report)(void *dev, unsigned char *data, int len);
    int (*get_report)(void *dev, unsigned char *data, int len);
    void *dev;
};

// Writes cmd as Feature reports, pauses, then prints the replies until the
// end-of-reply report. Returns 0, a failed transfer's code, -1 for an
// output error, or LIBUSB_ERROR_INTERRUPTED when a stop was requested (a
// reply line the stop caught half printed is finished before it returns).
int exchange(const ReportIo &io, unsigned char *cmd, int cmdlen);

// The exchange over usbfs, on a handle whose interface 0 is claimed.
int sendcmd(libusb_device_handle *devh, unsigned char *cmd, int cmdlen);

// A stop request ends one exchange: each exchange forgets it at its end.
void clear_stop_request();

// Where the device the opener would pick sits on the bus.
struct DeviceSpot {
    int bus = 0;
    int address = 0;
    char name[1024] = {}; // "vid_%04x:pid_%04x:bus_%d:device_%d"
};

// Finds, without opening anything, the device dev_open would open for
// devpath. libusb must be initialised. Returns 1 with *spot filled, 0 when
// nothing matches, -1 for an empty selector, or a negative libusb code.
int dev_locate(const char *devpath, DeviceSpot *spot);

// dev_send_cmd, telling another process through note_fd what it needs to
// finish the hand-back should the caller die holding interface 0. Just
// before the interface is taken it writes "taken BUS ADDRESS\n" (the opened
// device's bus number and address, in decimal); once the exchange is done
// with the interface, whether it was handed back or never taken, "back\n".
// A failed write changes nothing in the exchange, and a socket whose reader
// has gone raises no SIGPIPE. note_fd -1 writes nothing.
int dev_send_cmd_noting(char *devpath, unsigned char *cmd, int cmdlen, int note_fd);

#endif
