// SPDX-License-Identifier: MIT
// The hidraw side of the exchange, for the tests to reach; not public.
#ifndef QUODLIN_HIDRAW_H
#define QUODLIN_HIDRAW_H

#include <cstddef>

// The libusb code the usbfs path would report for this errno of a hidraw
// call, so that either path ends with the same status for the same fault.
int hidraw_code(int err);

// Finds, through udev, the hidraw node of interface 0 of the USB device at
// this bus and address. Returns 1 with its path in node, 0 when it has none,
// or a negative libusb code.
int hidraw_node(int bus, int address, char *node, std::size_t size);

// Opens the node and runs the exchange through its Feature ioctls. Returns
// the exchange's result, or the code of a node that cannot be opened.
int hidraw_exchange(const char *node, unsigned char *cmd, int cmdlen);

#endif
