// SPDX-License-Identifier: MIT
// What the tool writes to stdout of an exchange: its reply lines, handed to
// the reply loop as its sink. Not public.
#ifndef QUODLIN_OUTPUT_H
#define QUODLIN_OUTPUT_H

#include <array>
#include <cstddef>

#include <signal.h>

#include "exchange.h"

// One reply line, and how much of it has reached stdout. A stop can leave
// part of it unwritten; it is finished once the device has been handed back.
// So is a SIGPIPE that a write to a closed pipe raised: it stays blocked in
// the writing thread until then, so that it cannot end the process with the
// device still taken.
struct ReplyLine {
    static constexpr std::size_t LEN = 3 * REPORT_LEN + 1;
    std::array<char, LEN> text{};
    std::size_t written = LEN;
    bool sigpipe_held = false;
    sigset_t mask_before{}; // the thread's signal mask before SIGPIPE was held

    ReplyLine() = default;
    ReplyLine(const ReplyLine &) = delete;
    ReplyLine &operator=(const ReplyLine &) = delete;
    // Lets a held SIGPIPE go, should reply_finish never have been reached.
    ~ReplyLine();

    bool pending() const { return written < text.size(); }
};

// What reply_put returns when a stop request ended the wait for a stdout
// that takes nothing: the rest of the line is held for reply_finish.
constexpr int REPLY_HELD = 1;

// Prints report as a reply line ("%02x " a byte, then a line end), straight
// to stdout's descriptor after anything left in stdout's buffer. A
// non-blocking stdout is waited for, never given up on. Returns 0 once the
// line is out, REPLY_HELD, or -1 having said why on stderr.
int reply_put(ReplyLine &line, const unsigned char (&report)[REPORT_LEN]);

// Finishes a reply line a stop cut short; only an output error or a
// signal's default action ends the wait. Then lets a SIGPIPE a write raised
// take its course in this thread, as it would have without the hold: the
// default action, the caller's handler, or nothing if it is ignored. Called
// once the device has been handed back. Returns 0, or -1 having said why.
int reply_finish(ReplyLine &line);

// A closed pipe means the reader has gone: stop quietly, as a filter does.
// Anything else is said on stderr as "Cannot write output: REASON".
void report_output_error(int err);

#endif
