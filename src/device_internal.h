// SPDX-License-Identifier: MIT
// Pieces of the exchange that the tests reach directly; not public.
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

// The LRC check byte: the exclusive OR of the first len bytes.
BYTE lrc(const unsigned char *data, int len);

// 1 when data is the end-of-reply report (0x15, then len - 1 zero bytes).
int isNAK(unsigned char *data, int len);

// Writes cmd as Feature reports, pauses, then prints the replies until the
// end-of-reply report. Returns 0, a failed transfer's code, -1 for an
// output error, or LIBUSB_ERROR_INTERRUPTED when a stop was requested.
int sendcmd(libusb_device_handle *devh, unsigned char *cmd, int cmdlen);

#endif
