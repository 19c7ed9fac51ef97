// SPDX-License-Identifier: MIT
// Sending to the device a struct quodlin_target picks (dev_send_cmd_to is in
// device.h), with the watcher's hooks of the caller's choosing. Not public.
#ifndef QUODLIN_TARGET_H
#define QUODLIN_TARGET_H

struct quodlin_target;
struct LeaseHooks;

// dev_send_cmd_to without a watcher of its own, calling hooks (none when
// null) around the lease of a usbfs exchange: the tool passes its own
// watcher's.
int send_to_target(const quodlin_target *target, unsigned char *cmd, int cmdlen, const LeaseHooks *hooks);

#endif
