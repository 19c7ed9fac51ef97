// SPDX-License-Identifier: MIT
// One exchange with the reader, whichever way it reaches the device: the
// frame, the request to stop, the reply loop over a report backend, and the
// start and end that the usbfs and hidraw paths share. Not public.
#ifndef QUODLIN_EXCHANGE_H
#define QUODLIN_EXCHANGE_H

#include <atomic>

// The tag names the same type as libusb.h's typedef; only pointers pass here.
struct libusb_device;
struct ReplyLine;
struct Target;

// The interface whose Feature report 0 carries the exchange.
constexpr int INTERFACE = 0;

// Command bytes carried by one report, and bytes in one reply report: the
// most either way of reaching the device is asked to move at once.
constexpr int CMD_MAX = 8;
constexpr int REPORT_LEN = 8;
constexpr int REPORT_MAX = CMD_MAX > REPORT_LEN ? CMD_MAX : REPORT_LEN;

// The LRC check byte: the exclusive OR of the first len bytes.
unsigned char lrc(const unsigned char *data, int len);

// 1 when data is the end-of-reply report (0x15, then len - 1 zero bytes).
int isNAK(unsigned char *data, int len);

// The requests to stop, counted by dev_request_stop: the one piece of state
// a signal handler may touch. Atomic rather than volatile sig_atomic_t, as
// the handler may run on libusb's thread while an exchange reads the count
// on its own. An exchange stops for every request made since it began, and
// one that begins with none other in flight also for those made since the
// last one some exchange ended with: so several exchanges in flight at once
// (threads of one caller) all stop for one request, a request made while
// none runs stops the next to start, and one made for the exchanges in
// flight spares an exchange begun after it.
extern std::atomic<unsigned> stop_requests;
static_assert(std::atomic<unsigned>::is_always_lock_free, "a signal handler may only touch a lock-free atomic");

// Whether this thread's exchange has been asked to stop; outside an
// exchange, whether a request is waiting for the next one.
bool stop_requested();

// How often a wait for the reader or for stdout wakes up to look for a stop
// request that landed just before the wait began, or on libusb's thread.
constexpr long STOP_WAKE_UP_US = 100000;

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

// The same with the check byte put in cmd's last byte first, and a reply
// line a stop caught half printed left in held, for send_framed to finish
// once the device is handed back.
int framed_exchange(const ReportIo &io, unsigned char *cmd, int cmdlen, ReplyLine &held);

// One way of reaching the device (usbfs or hidraw), as send_framed drives it.
struct ExchangePath {
    // Called with the device the selector picked, while the device list
    // holds it: keeps in ctx what run needs. Returns 0 or a negative code.
    int (*hold)(libusb_device *dev, void *ctx);
    // Runs framed_exchange on what hold kept, and hands the device back.
    int (*run)(void *ctx, unsigned char *cmd, int cmdlen, ReplyLine &held);
    // Whether run still needs libusb: without, the session ends before it.
    bool needs_libusb;
    void *ctx;
};

// The start and end both paths share. A command needs at least one byte for
// the check byte to stand in (-1 otherwise); libusb's session finds the
// device, and "Device not found: SELECTOR" is said when none matches. At
// the end a reply line a stop caught half printed is finished, after the
// device was handed back, and the requests to stop made so far are spent:
// each ends the exchanges in flight, not later ones. Returns 0 or a
// negative code.
int send_framed(const Target &target, unsigned char *cmd, int cmdlen, const ExchangePath &path);

#endif
