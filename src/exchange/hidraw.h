// SPDX-License-Identifier: MIT
// The exchange through the hidraw node of interface 0 (not public;
// dev_send_cmd_hidraw is in device.h).
#ifndef QUODLIN_HIDRAW_H
#define QUODLIN_HIDRAW_H

#include "exchange/exchange_params.h"

// One whole exchange through the hidraw node for p, in order: libusb's
// session, the reader found, its turn, its node read from sysfs (waiting for
// udev to finish with a new one), the session ended, the node opened, the
// check byte put in cmd's last byte, the write, pause and read phase, the
// node closed and the turn let go; then a reply line a stop caught half
// printed finished. cmd and cmdlen (at least 1) are the caller's to check.
// Returns 0 or a negative code.
int hidraw_exchange(const ExchangeParams &p, unsigned char *cmd, int cmdlen);

#endif
