// SPDX-License-Identifier: MIT
// The exchange through the hidraw node of interface 0, for a target (not
// public; dev_send_cmd_hidraw is in device.h).
#ifndef QUODLIN_HIDRAW_H
#define QUODLIN_HIDRAW_H

struct Target;

// dev_send_cmd_hidraw for the device the target picks.
int hidraw_send(const Target &target, unsigned char *cmd, int cmdlen);

#endif
