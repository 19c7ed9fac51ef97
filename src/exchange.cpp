// SPDX-License-Identifier: MIT
#include "exchange.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include <libusb.h>
#include <unistd.h>

#include "device.h"
#include "lookup.h"
#include "output.h"

namespace {

// The device protocol's pause between the command and the first read.
constexpr unsigned REPLY_PAUSE_MS = 500;
constexpr unsigned char NAK = 0x15;

// A signal cuts the sleep short.
void msleep(long ms) { usleep(static_cast<useconds_t>(ms * 1000)); }

// The pause, whole: a signal that cuts a sleep short (a caller's timer, a
// child ending) leaves the reader no less time, so the sleep goes on for
// what is left. Only a stop request ends it early, and each sleep is short
// enough for one made on another thread, which interrupts nothing, to be
// seen in time. Returns false when a stop ended it.
bool pause_for_reply()
{
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(REPLY_PAUSE_MS);
    constexpr long step_ms = STOP_WAKE_UP_US / 1000;
    for (;;) {
        if (stop_requested())
            return false;
        const auto now = Clock::now();
        if (now >= end)
            return true;
        const long left = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(end - now).count());
        msleep(left < step_ms ? left : step_ms);
    }
}

} // namespace

std::atomic<unsigned> stop_requests{0};

namespace {

// The requests that exchanges have ended with, and so no longer stop one.
std::atomic<unsigned> stop_spent{0};

// The exchanges in flight in the process: one that starts beside others
// stops only for requests made from then on, as those made before were
// meant for the others alone.
std::atomic<unsigned> exchanges_in_flight{0};

// The requests this thread's exchange does not stop for: those already
// spent when it began, or, begun beside others, all made before it. It
// stops for any made since. Each thread runs one exchange at a time.
thread_local bool in_exchange = false;
thread_local unsigned spent_at_start = 0;

// One exchange in flight on this thread. At its end, however it ends, the
// requests made so far are spent; several may end at once, so the count of
// spent ones only ever grows.
struct InFlight {
    InFlight()
    {
        const bool beside_others = exchanges_in_flight.fetch_add(1) > 0;
        spent_at_start = beside_others ? stop_requests.load() : stop_spent.load();
        in_exchange = true;
    }
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;
    ~InFlight()
    {
        const unsigned now = stop_requests.load();
        unsigned spent = stop_spent.load();
        while (static_cast<int>(now - spent) > 0 && !stop_spent.compare_exchange_weak(spent, now)) {
        }
        exchanges_in_flight.fetch_sub(1);
        in_exchange = false;
    }
};

} // namespace

bool stop_requested() { return stop_requests.load() != (in_exchange ? spent_at_start : stop_spent.load()); }

extern "C" void dev_request_stop(void) { stop_requests.fetch_add(1); }

unsigned char lrc(const unsigned char *data, int len)
{
    unsigned char x = 0;
    for (int i = 0; i < len; ++i)
        x ^= data[i];
    return x;
}

// The signature is the one other code has always called.
// cppcheck-suppress constParameter
int isNAK(unsigned char *data, int len)
{
    if (len < 1 || data[0] != NAK)
        return 0;
    for (int i = 1; i < len; ++i)
        if (data[i] != 0)
            return 0;
    return 1;
}

namespace {

// Whether a failed transfer is the stop's doing: one the stop cancelled, or
// one that could not be cut short and ended after the stop was asked for.
// Either way the stop is the news, not the transfer.
bool stopped(int r) { return r == LIBUSB_ERROR_INTERRUPTED || stop_requested(); }

// The exchange, with a reply line that a stop caught half printed left in
// held for the caller to finish. A stop request is looked at before the
// command (then nothing is sent), after it, and before each read; a transfer
// or a print it cuts short ends the exchange silently.
int exchange_holding(const ReportIo &io, unsigned char *cmd, int cmdlen, ReplyLine &held)
{
    if (stop_requested())
        return LIBUSB_ERROR_INTERRUPTED;

    for (int off = 0; off < cmdlen; off += CMD_MAX) {
        const int chunk = cmdlen - off < CMD_MAX ? cmdlen - off : CMD_MAX;
        const int r = io.set_report(io.dev, cmd + off, chunk);
        if (r < 0) {
            if (stopped(r))
                return LIBUSB_ERROR_INTERRUPTED;
            std::fputs("fail to write data.\n", stderr);
            return r;
        }
    }

    // The whole command is out: a stop that came during it needs no pause.
    if (!pause_for_reply())
        return LIBUSB_ERROR_INTERRUPTED;

    unsigned char data[REPORT_LEN];
    for (;;) {
        if (stop_requested())
            return LIBUSB_ERROR_INTERRUPTED;
        // A short read leaves no stale bytes from the previous report.
        std::memset(data, 0, sizeof data);
        const int r = io.get_report(io.dev, data, REPORT_LEN);
        if (r < 0) {
            if (stopped(r))
                return LIBUSB_ERROR_INTERRUPTED;
            std::fputs("fail to read data.\n", stderr);
            return r;
        }
        const int out = reply_put(held, data);
        if (out == REPLY_HELD)
            return LIBUSB_ERROR_INTERRUPTED;
        if (out < 0)
            return -1;
        if (isNAK(data, REPORT_LEN))
            return 0;
    }
}

} // namespace

int exchange(const ReportIo &io, unsigned char *cmd, int cmdlen)
{
    const SigpipeHold sigpipe;
    ReplyLine held;
    const int r = exchange_holding(io, cmd, cmdlen, held);
    const int out = reply_finish(held);
    return out < 0 ? out : r;
}

int framed_exchange(const ReportIo &io, unsigned char *cmd, int cmdlen, ReplyLine &held)
{
    cmd[cmdlen - 1] = lrc(cmd, cmdlen - 1);
    return exchange_holding(io, cmd, cmdlen, held);
}

namespace {

// What the lookup hands on to the path: whether a device matched at all.
struct Found {
    const ExchangePath &path;
    bool any = false;
};

int hold_found(libusb_device *dev, void *ctx)
{
    auto &found = *static_cast<Found *>(ctx);
    if (dev == nullptr)
        return 0;
    found.any = true;
    return found.path.hold(dev, found.path.ctx);
}

} // namespace

int send_framed(const Target &target, unsigned char *cmd, int cmdlen, const ExchangePath &path)
{
    // The check byte needs at least one byte to stand in.
    if (cmd == nullptr || cmdlen < 1)
        return -1;

    // Each request to stop ends the exchanges in flight, not the next.
    const InFlight in_flight;
    // Let go last, once the device is back and the reply line finished.
    const SigpipeHold sigpipe;
    int result;
    ReplyLine held;
    {
        UsbSession usb;
        if (usb.rc < 0)
            return usb.rc;
        Found found{path};
        result = with_device(target, hold_found, &found);
        if (result == 0 && !found.any) {
            say_not_found(target);
            result = LIBUSB_ERROR_NO_DEVICE;
        }
        if (result == 0) {
            if (!path.needs_libusb)
                usb.end();
            result = path.run(path.ctx, cmd, cmdlen, held);
        }
    }
    // The device has its driver back; a reply line a stop caught half
    // printed is finished now, so no report read from the reader is lost.
    if (reply_finish(held) < 0)
        result = -1;
    return result;
}
