// SPDX-License-Identifier: MIT
// Finding, opening and talking to the reader over libusb-1.0, or through
// the hidraw node of its interface 0.
#ifndef QUODLIN_DEVICE_H
#define QUODLIN_DEVICE_H

#include <stddef.h>

/* Only dev_open's handle type is needed here, so callers are spared the whole
 * of libusb.h. The struct tag names the same type as libusb.h's typedef, for
 * callers that include both in either order. */
struct libusb_device_handle;

#ifdef __cplusplus
extern "C" {
#endif

/* Prints the name of every device with this vendor and product, one a line.
 * A pid of -1 matches every product of the vendor.
 * Returns 0, a negative libusb code, or -1. */
int print_devs(int vid, int pid);

/* Opens into *devh the first device whose name
 * ("vid_%04x:pid_%04x:bus_%d:device_%d") contains devpath, passing over
 * hubs and devices whose interface 0 is not of the HID class. libusb must
 * be initialised. Returns 0 with *devh NULL when nothing matches, -1 for an
 * empty selector, or a negative libusb code. A null devpath or devh gives
 * -1, and nothing is set. */
int dev_open(char *devpath, struct libusb_device_handle **devh);

/* Sends cmd (its last byte replaced by the LRC check byte) to the first
 * device matching devpath through HID Feature reports on interface 0,
 * pauses 500 ms, then prints every reply report on stdout until the
 * end-of-reply report. The kernel driver is handed back afterwards.
 * The pause is never shorter, whatever signals the caller gets: an
 * interrupted sleep goes on for what is left; only dev_request_stop ends it
 * early. A SIGPIPE at its default action is blocked in the calling thread
 * for the length of the call: one that a write to stdout raises (its
 * reader has gone) takes its course in that thread once the device has
 * been handed back, and so does one sent from outside meanwhile (kill
 * -PIPE), which waits for the exchange's end unless another thread takes
 * it. A SIGPIPE the caller catches or ignores is left as it is; the call
 * returns -1 then, as for any output error. A null devpath or cmd, or a
 * cmdlen below 1, gives -1 before anything is opened; so does a closed
 * stdout (descriptor 1), after "Cannot write output: Bad file descriptor".
 * With stderr (descriptor 2) closed the call writes no message. Returns 0
 * or a negative code.
 *
 * Exchanges with the same device, from any process or thread and through
 * either path, take turns: each waits until the one before has handed the
 * device back. A wait longer than 10 s gives LIBUSB_ERROR_BUSY after
 * "Device busy: NAME", a stop request during it LIBUSB_ERROR_INTERRUPTED;
 * either way nothing was taken. Exchanges with different devices run side
 * by side. */
int dev_send_cmd(char *devpath, unsigned char *cmd, int cmdlen);

/* The same exchange through the hidraw node of the device's interface 0,
 * with HIDIOCSFEATURE and HIDIOCGFEATURE: the kernel's HID driver keeps the
 * interface throughout, and the usbfs node is never opened. The device is
 * the one dev_send_cmd would pick; one with no hidraw node gives
 * LIBUSB_ERROR_NO_DEVICE after "No hidraw node for NAME", and a node that
 * cannot be opened the code of its errno after "Cannot open NODE: REASON".
 * A failed call is reported with the libusb code of its errno (EPIPE as
 * LIBUSB_ERROR_PIPE, ETIMEDOUT as LIBUSB_ERROR_TIMEOUT, ...). The pause, the
 * SIGPIPE and the null pointers are as for dev_send_cmd. Returns 0 or a
 * negative code. */
int dev_send_cmd_hidraw(char *devpath, unsigned char *cmd, int cmdlen);

/* The same, for the device selected by its ids. Note the order: pid first.
 * A null cmd gives -1. */
int dev_send_cmd_vid_pid(int pid, int vid, unsigned char *cmd, int cmdlen);

/* What picks the device for dev_send_cmd_to. size is sizeof the struct as
 * the caller knows it: fields past it, wholly or in part, count as not
 * given, so that later criteria need no new entry point. The fields a
 * release adds count only when size takes in that release's whole struct:
 * wait and timeout_ms only with a size of at least 0.3's sizeof (48 on
 * LP64; 0.2's was 40, of which the last 4 bytes were padding, where wait
 * now lies: a caller built against 0.2's header leaves there whatever its
 * stack held). A field added later starts at or past the end of 0.3's
 * struct (offset 48 on LP64), never in its padding, and counts only with a
 * size of its own release's sizeof. A NULL or empty
 * selector, port or serial is not given. selector is a text the device's
 * name must contain (not given: any name); port its port path,
 * "BUS-P[.P]..." (as under /sys/bus/usb/devices, e.g. "1-2.4"); serial its
 * serial number, exactly, as the raw string (not escaped); hidraw nonzero to
 * go through the hidraw node as dev_send_cmd_hidraw does.
 *
 * Since 0.3.0 (a size short of 0.3's struct leaves them not given): wait,
 * when no device matches yet, how long to wait for one to appear: 0 not at
 * all, -1 without limit, or 1 to 86400 seconds. A device counts as not there
 * yet while udev has not finished with it, when it went between the lookup
 * and the open, and with hidraw while it has no hidraw node; a busy one is
 * not waited for. The wait follows udev's events and looks once a second as
 * well, for a udev whose events do not reach the caller (without udev
 * running it looks every 100 ms); dev_request_stop ends it with
 * LIBUSB_ERROR_INTERRUPTED, and at its end the call fails as it would have
 * without it. timeout_ms, 0 or 1 to 3600000: each SET_REPORT and GET_REPORT over usbfs gets at most
 * that long, then is cancelled and fails with LIBUSB_ERROR_TIMEOUT ("fail to
 * write data." or "fail to read data.", interface 0 handed back). With hidraw
 * the kernel's Feature request cannot be cut short (it gives up after about
 * 5 s): one that returns after more than timeout_ms counts as timed out, its
 * report dropped. Neither bounds the pause, the turn or an endless reply. A
 * value outside these gives -1. */
struct quodlin_target {
    size_t size;
    const char *selector;
    const char *port;
    const char *serial;
    int hidraw;
    int wait;
    int timeout_ms;
};

/* Sends cmd to the first device, in list order, whose name contains the
 * selector and that has the port path and the serial number given, passing
 * over hubs and devices whose interface 0 is not of the HID class; as
 * dev_send_cmd does, or with hidraw as dev_send_cmd_hidraw does. A device
 * without a serial number never matches a serial. Returns -1 when none of
 * selector, port and serial is given or the port is malformed; otherwise
 * as those do. */
int dev_send_cmd_to(const struct quodlin_target *target, unsigned char *cmd, int cmdlen);

/* Asks every dev_send_cmd running in the process (on any thread) to stop
 * and hand the device back, whatever it is waiting for, its turn included;
 * made while none runs, it stops the next to start. Each exchange that
 * ends spends the requests made so far, never one meant for an exchange
 * still running. Async-signal-safe: it only counts the request. A command
 * already being written is still written whole: only a chunk the reader
 * leaves unanswered for half a second is cancelled, and nothing more is sent
 * after it. A pending read is cancelled at once. A reply line that stdout would
 * not take is finished after the device has been handed back. The request
 * is noticed within a tenth of a second, unless a signal that interrupts
 * the wait brings it sooner. dev_send_cmd_hidraw stops the same way, except
 * that a Feature ioctl cannot be cancelled: one under way is finished, or
 * given up by the kernel after its 5 s, before the exchange stops. */
void dev_request_stop(void);

#ifdef __cplusplus
}
#endif

#endif
