// SPDX-License-Identifier: MIT
#include "output/output.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <stdio_ext.h>
#include <unistd.h>

#include "text/hex.h"
#include "process/process.h"

namespace {

// Waits until a non-blocking fd takes output again. With stoppable, a stop
// request ends the wait (EINTR); the wait wakes up now and then to look, as
// the signal may land on libusb's thread. Returns 0, EINTR, or the errno.
int wait_writable(int fd, bool stoppable)
{
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        if (stoppable && stop_requested())
            return EINTR;
        const int n = poll(&p, 1, stoppable ? static_cast<int>(STOP_WAKE_UP_US / 1000) : -1);
        if (n > 0)
            return 0;
        if (n < 0 && errno != EINTR)
            return errno;
    }
}

// This thread in write(2) for the exchanges that share stdout, for
// wake_writer to find: among threads a stop signal lands on one of them,
// and would not cut short another's write on a stdout that takes nothing.
struct Writing {
    LineShare *share;
    explicit Writing(LineShare *s) : share(s)
    {
        if (share == nullptr)
            return;
        const std::lock_guard<std::mutex> hold(share->writer_lock);
        share->writer = pthread_self();
        share->writing = true;
    }
    Writing(const Writing &) = delete;
    Writing &operator=(const Writing &) = delete;
    ~Writing()
    {
        if (share == nullptr)
            return;
        const std::lock_guard<std::mutex> hold(share->writer_lock);
        share->writing = false;
    }
};

// Writes what is left of line straight to stdout's descriptor, after
// anything the caller left in stdout's buffer. A signal that interrupts a
// write on a full pipe interrupts no more than the wait. With stoppable, a
// stop request ends the wait for a stdout that takes nothing (EINTR, the
// rest kept in line); without, only an error or the signal's default action
// does. Returns 0 once the line is out, EINTR, or the errno.
int write_out(ReplyLine &line, bool stoppable)
{
    const int fd = fileno(stdout);
    if (line.written == 0) {
        // What the caller left in stdout's buffer goes first. stdio drops
        // it when a flush meets a non-blocking stdout that takes nothing,
        // so that is waited for first, as for a line of our own; a buffer
        // of a pipe's size then goes in whole.
        if (__fpending(stdout) > 0) {
            if (const int r = wait_writable(fd, stoppable))
                return r;
        }
        // It may meet a closed pipe too.
        if (std::fflush(stdout) != 0)
            return errno != 0 ? errno : EIO;
    }
    while (line.pending()) {
        if (stoppable && stop_requested())
            return EINTR;
        ssize_t n;
        {
            const Writing writing(line.sink.share);
            n = write(fd, line.text.data() + line.written, line.text.size() - line.written);
        }
        if (n >= 0) {
            line.written += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (const int r = wait_writable(fd, stoppable))
                return r;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

} // namespace

namespace {

// Takes the sink's lock for line, if it has one and does not hold it yet.
// With stoppable, a stop request ends the wait (false); the wait wakes up
// now and then to look.
bool lock_line(ReplyLine &line, bool stoppable)
{
    LineShare *share = line.sink.share;
    if (share == nullptr || line.locked)
        return true;
    if (!stoppable) {
        share->lock.lock();
    } else {
        while (!share->lock.try_lock_for(std::chrono::microseconds(STOP_WAKE_UP_US)))
            if (stop_requested())
                return false;
    }
    line.locked = true;
    return true;
}

void unlock_line(ReplyLine &line)
{
    if (line.locked)
        line.sink.share->lock.unlock();
    line.locked = false;
}

// Whether an output error of another exchange of the sink's has ended the
// output of them all: nothing more is written then, and nothing said.
bool output_ended(const ReplyLine &line) { return line.sink.share != nullptr && line.sink.share->failed.load(); }

// An output error met writing line: the errno to say, negated, or for all
// the exchanges that share the sink but the first to meet it, -EPIPE, as
// quiet as a closed pipe; and a stop asked of every exchange in flight.
int output_failed(ReplyLine &line, int err)
{
    line.written = line.text.size();
    if (line.sink.share != nullptr) {
        if (line.sink.share->failed.exchange(true))
            return -EPIPE;
        request_stop();
    }
    return -err;
}

// Writes a line just made, as reply_put does. A line not begun when a stop
// comes is held whole, the lock not taken; one part written keeps the lock
// until the rest is out.
int put_line(ReplyLine &line)
{
    line.written = 0;
    if (!lock_line(line, true))
        return REPLY_HELD;
    if (output_ended(line)) {
        line.written = line.text.size();
        unlock_line(line);
        return -EPIPE;
    }
    const int err = write_out(line, true);
    if (err == EINTR) {
        if (line.written == 0)
            unlock_line(line);
        return REPLY_HELD;
    }
    const int out = err != 0 ? output_failed(line, err) : 0;
    unlock_line(line);
    return out;
}

} // namespace

int reply_put(ReplyLine &line, const unsigned char (&report)[REPORT_LEN])
{
    // Done by table, as it runs once for every report of a reply that may
    // not end.
    const std::size_t at = line.sink.name.empty() ? 0 : line.sink.name.size() + 1;
    line.text.resize(at + ReplyLine::LEN);
    if (at > 0) {
        line.text.replace(0, at - 1, line.sink.name);
        line.text[at - 1] = ' ';
    }
    hex_columns(report, REPORT_LEN, line.text.data() + at);
    line.text.back() = '\n';
    return put_line(line);
}

int reply_put_text(ReplyLine &line, std::string_view text)
{
    line.text.assign(text);
    return put_line(line);
}

ReplyLine::~ReplyLine() { unlock_line(*this); }

int reply_finish(ReplyLine &line)
{
    int out = 0;
    if (line.pending()) {
        lock_line(line, false);
        if (output_ended(line)) {
            line.written = line.text.size();
            out = -EPIPE; // said already, by the exchange that met it
        } else if (const int err = write_out(line, false)) {
            out = output_failed(line, err);
        }
        unlock_line(line);
    }
    return out;
}

void wake_writer(LineShare &share, int sig)
{
    const std::lock_guard<std::mutex> hold(share.writer_lock);
    if (share.writing)
        pthread_kill(share.writer, sig);
}

int put_out(std::string_view text)
{
    ReplyLine line;
    line.text.assign(text);
    return write_out(line, false);
}

std::string output_error_line(int err) { return std::string("Cannot write output: ") + std::strerror(err) + "\n"; }

std::string output_error_text(int err) { return err == EPIPE ? "" : output_error_line(err); }

void report_output_error(int err) { std::fputs(output_error_text(err).c_str(), stderr); }
