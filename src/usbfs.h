// SPDX-License-Identifier: MIT
// The exchange over usbfs: interface 0 taken from its kernel driver for the
// length of the exchange, and given back whatever path leaves it. Not
// public; dev_send_cmd and dev_send_cmd_vid_pid are in device.h.
#ifndef QUODLIN_USBFS_H
#define QUODLIN_USBFS_H

// The tag names the same type as libusb.h's typedef.
struct libusb_device_handle;
struct Target;

// Told what another process needs to finish the hand-back should the caller
// die holding interface 0: taken just before the interface is taken, with
// the opened device's bus number and address and its open sysfs directory,
// which tells this device from any later one at that address and is the
// file that holds the run's turn at the reader (a copy kept until the
// hand-back keeps the turn that long); back once the exchange is done with
// the interface, whether it was handed back or never taken, and the turn
// let go. Neither changes anything in the exchange.
struct LeaseHooks {
    void (*taken)(void *ctx, int bus, int address, int sysfs_dir);
    void (*back)(void *ctx);
    void *ctx;
};

// dev_send_cmd without a watcher of its own, calling hooks (none when null)
// around the lease.
int usbfs_send(const Target &target, unsigned char *cmd, int cmdlen, const LeaseHooks *hooks);

// The exchange over usbfs, on a handle whose interface 0 is claimed.
int sendcmd(libusb_device_handle *devh, unsigned char *cmd, int cmdlen);

#endif
