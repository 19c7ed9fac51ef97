// SPDX-License-Identifier: MIT
// What the tool writes to stdout of an exchange: its reply lines, handed to
// the reply loop as its sink. Not public.
#ifndef QUODLIN_OUTPUT_H
#define QUODLIN_OUTPUT_H

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include <pthread.h>

// Command bytes carried by one report, and bytes in one reply report: the
// most either way of reaching the device is asked to move at once.
constexpr int CMD_MAX = 8;
constexpr int REPORT_LEN = 8;
constexpr int REPORT_MAX = CMD_MAX > REPORT_LEN ? CMD_MAX : REPORT_LEN;

// One reply line, and how much of it has reached stdout. A stop can leave
// part of it unwritten; it is finished once the device has been handed back.
// The text keeps its room from line to line, so that a reply line costs no
// allocation once the first is made.
struct ReplyLine;

// What the exchanges of several readers at once share of stdout: a lock
// held from a line's first byte to its last, so that lines of different
// readers never mix even on a stdout that takes part of a line at a time,
// and whether an output error has ended every reader's output.
struct LineShare {
    std::timed_mutex lock;
    std::atomic<bool> failed{false};
    // The thread in write(2) to stdout now, if any (see wake_writer).
    std::mutex writer_lock;
    pthread_t writer{};
    bool writing = false;
};

// Cuts short, with sig, the write(2) an exchange of share's is blocked in,
// so that it looks at a stop request: a stop signal lands on one thread
// alone. sig must have a handler, installed without SA_RESTART.
void wake_writer(LineShare &share, int sig);

// Where one exchange's reply lines go: stdout, each after name and a space
// when a name is given (a reader's, among several), and with share, one
// line at a time among the exchanges that share it. An output error then
// asks every exchange in flight to stop.
struct LineSink {
    std::string_view name;
    LineShare *share = nullptr;
};

struct ReplyLine {
    static constexpr std::size_t LEN = 3 * REPORT_LEN + 1;
    std::string text;
    std::size_t written = 0;
    LineSink sink;
    // Whether this line holds the sink's lock: from its first byte written
    // until its last, also across a stop that leaves it part written.
    bool locked = false;

    ReplyLine() = default;
    ReplyLine(const ReplyLine &) = delete;
    ReplyLine &operator=(const ReplyLine &) = delete;
    // Lets the sink's lock go, should reply_finish never have been reached.
    ~ReplyLine();

    bool pending() const { return written < text.size(); }
};

// What reply_put returns when a stop request ended the wait for a stdout
// that takes nothing: the rest of the line is held for reply_finish.
constexpr int REPLY_HELD = 1;

// Prints report as a reply line (the sink's name and a space, "%02x " a
// byte, then a line end), straight to stdout's descriptor after anything
// left in stdout's buffer. A non-blocking stdout is waited for, never given
// up on; so is the sink's lock. Returns 0 once the line is out, REPLY_HELD,
// or the errno of an output error, negated (said by the caller: see
// output_error_text). Once one exchange of the sink's has met an output
// error, the others' lines are -EPIPE: nothing more to say.
int reply_put(ReplyLine &line, const unsigned char (&report)[REPORT_LEN]);

// The same for a line made elsewhere (a report object of --json, which
// names its reader itself), its line end included.
int reply_put_text(ReplyLine &line, std::string_view text);

// Finishes a reply line a stop cut short; only an output error or a
// signal's default action ends the wait. Called once the device has been
// handed back. Returns 0, or the errno of an output error, negated, as
// reply_put does.
int reply_finish(ReplyLine &line);

// Writes text whole to stdout's descriptor, after anything left in stdout's
// buffer, as reply_finish finishes a line: what is printed once the device
// has been handed back. Returns 0 or the errno of an output error.
int put_out(std::string_view text);

// What an output error is said as: "Cannot write output: REASON" and a line
// end.
std::string output_error_line(int err);

// What an exchange or a listing says of one: that, but "" for a closed
// pipe, which means the reader has gone: stop quietly, as a filter does.
std::string output_error_text(int err);

// That said on stderr.
void report_output_error(int err);

#endif
