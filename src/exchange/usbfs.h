// SPDX-License-Identifier: MIT
// The exchange over usbfs: interface 0 taken from its kernel driver for the
// length of the exchange, and given back whatever path leaves it. Not
// public; dev_send_cmd is in device.h.
#ifndef QUODLIN_USBFS_H
#define QUODLIN_USBFS_H

#include "exchange/exchange_params.h"

// The tag names the same type as libusb.h's typedef.
struct libusb_device_handle;

// One whole exchange over usbfs for p, in order: libusb's session, the
// reader found and opened, its turn, the watcher told, interface 0 taken,
// the check byte put in cmd's last byte, sendcmd, the interface given back
// and the watcher told again; then, with everything closed, a reply line a
// stop caught half printed finished. cmd and cmdlen (at least 1) are the
// caller's to check. Returns 0 or a negative code.
int usbfs_exchange(const ExchangeParams &p, unsigned char *cmd, int cmdlen);

// The write, pause and read phase of usbfs_exchange's exchange, on its
// handle whose interface 0 is claimed. Outside one it does nothing and
// returns -1.
int sendcmd(libusb_device_handle *devh, unsigned char *cmd, int cmdlen);

#endif
