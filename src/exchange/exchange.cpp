// SPDX-License-Identifier: MIT
#include "exchange/exchange.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <libusb.h>
#include <unistd.h>

#include "exchange/answers.h"
#include "exchange/exchange_params.h"
#include "exchange/explain.h"
#include "exchange/messages.h"

namespace {

// The device protocol's pause between the command and the first read.
constexpr unsigned REPLY_PAUSE_MS = 500;
constexpr unsigned char NAK = 0x15;

thread_local InFlight *in_flight = nullptr;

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

// Whether a failed transfer is the stop's doing: one the stop cancelled, or
// one that could not be cut short and ended after the stop was asked for.
// Either way the stop is the news, not the transfer.
bool stopped(int r) { return r == LIBUSB_ERROR_INTERRUPTED || stop_requested(); }

// A closed pipe means the reader has gone: stop quietly, as a filter does.
void say_output_error(const ExchangeParams &p, int err)
{
    if (err != EPIPE)
        say(p, "Cannot write output: %s\n", std::strerror(err));
}

} // namespace

void msleep(long ms) { usleep(static_cast<useconds_t>(ms * 1000)); }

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

InFlight::InFlight(const ExchangeParams &p)
    : params(p), held(LineSink{p.reader_name != nullptr ? p.reader_name : "", p.share})
{
    in_flight = this;
}

InFlight::~InFlight() { in_flight = nullptr; }

InFlight *in_flight_here() { return in_flight; }

int write_pause_read(InFlight &run, const Transport &t, unsigned char *cmd, int cmdlen)
{
    if (stop_requested())
        return LIBUSB_ERROR_INTERRUPTED;

    for (int off = 0; off < cmdlen; off += CMD_MAX) {
        const int chunk = cmdlen - off < CMD_MAX ? cmdlen - off : CMD_MAX;
        const int r = set_report(t, cmd + off, chunk);
        if (r < 0) {
            if (stopped(r))
                return LIBUSB_ERROR_INTERRUPTED;
            say(run.params, "fail to write data.\n");
            step(run.params, "the write failed: %s", result_words(r));
            return r;
        }
        if (run.params.verbose)
            step(run.params, "sent %s", spaced_hex(cmd + off, chunk).c_str());
    }

    // The whole command is out: a stop that came during it needs no pause.
    if (!pause_for_reply())
        return LIBUSB_ERROR_INTERRUPTED;
    step(run.params, "paused %u ms", REPLY_PAUSE_MS);

    unsigned char data[REPORT_LEN];
    for (;;) {
        if (stop_requested())
            return LIBUSB_ERROR_INTERRUPTED;
        // A short read leaves no stale bytes from the previous report.
        std::memset(data, 0, sizeof data);
        const int r = get_report(t, data, REPORT_LEN);
        if (r < 0) {
            if (stopped(r))
                return LIBUSB_ERROR_INTERRUPTED;
            say(run.params, "fail to read data.\n");
            step(run.params, "the read failed: %s", result_words(r));
            return r;
        }
        if (run.params.verbose)
            step(run.params, "read %s", spaced_hex(data, REPORT_LEN).c_str());
        const int out = answer_report(run, data);
        if (out == REPLY_HELD)
            return LIBUSB_ERROR_INTERRUPTED;
        if (out < 0) {
            say_output_error(run.params, -out);
            return -1;
        }
        if (isNAK(data, REPORT_LEN))
            return 0;
    }
}

int finish_reply(InFlight &run, int result)
{
    const int out = reply_finish(run.held);
    if (out == 0)
        return result;
    if (run.params.answers != nullptr)
        run.params.answers->output_failed = true;
    say_output_error(run.params, -out);
    return -1;
}
