// SPDX-License-Identifier: MIT
// Pieces of the exchange that the tests reach directly; not public.
#ifndef QUODLIN_DEVICE_INTERNAL_H
#define QUODLIN_DEVICE_INTERNAL_H

#include <libusb.h>

#include "utils.h"

// The LRC check byte: the exclusive OR of the first len bytes.
BYTE lrc(const unsigned char *data, int len);

// 1 when data is the end-of-reply report (0x15, then len - 1 zero bytes).
int isNAK(unsigned char *data, int len);

// Writes cmd as Feature reports, pauses, then prints the replies until the
// end-of-reply report. Returns 0, a failed transfer's code, -1 for an
// output error, or LIBUSB_ERROR_INTERRUPTED when a stop was requested.
int sendcmd(libusb_device_handle *devh, unsigned char *cmd, int cmdlen);

#endif
