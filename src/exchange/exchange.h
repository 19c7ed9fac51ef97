// SPDX-License-Identifier: MIT
// The part of an exchange both paths share: the check byte, the write of
// the command, the pause and the reply loop, over either transport. Not
// public.
#ifndef QUODLIN_EXCHANGE_H
#define QUODLIN_EXCHANGE_H

#include "exchange/exchange_params.h"
#include "exchange/output.h"
#include "exchange/reports.h"
#include "process/stop.h"

// The LRC check byte: the exclusive OR of the first len bytes.
unsigned char lrc(const unsigned char *data, int len);

// 1 when data is the end-of-reply report (0x15, then len - 1 zero bytes).
int isNAK(unsigned char *data, int len);

// Sleeps ms milliseconds; a signal cuts the sleep short.
void msleep(long ms);

// One exchange in flight on this thread, from the start of its path to its
// end: what it was asked, which requests to stop it answers, and a reply
// line a stop caught half printed, to be finished once the device has been
// handed back. The path's transfers find it through in_flight_here().
struct InFlight {
    const ExchangeParams &params;
    StopWindow stop;
    // Let go after the reply line, once the device is back and the line
    // finished.
    SigpipeHold sigpipe;
    ReplyLine held;

    explicit InFlight(const ExchangeParams &p);
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;
    ~InFlight();
};

// The exchange in flight on this thread, or null.
InFlight *in_flight_here();

// Writes cmd as Feature reports, pauses, then prints the replies until the
// end-of-reply report. A stop request is looked at before the command (then
// nothing is sent), after it, and before each read; a transfer or a print
// it cuts short ends the exchange silently, a reply line it caught half
// printed left in run.held. Returns 0, a failed transfer's code (said on
// stderr), -1 for an output error (said, unless the reader of stdout has
// gone), or LIBUSB_ERROR_INTERRUPTED for a stop.
int write_pause_read(InFlight &run, const Transport &t, unsigned char *cmd, int cmdlen);

// Finishes a reply line a stop caught half printed, once the device has
// been handed back, so that no report read from the reader is lost. Returns
// result, or -1 after an output error.
int finish_reply(InFlight &run, int result);

#endif
