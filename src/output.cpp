// SPDX-License-Identifier: MIT
#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <unistd.h>

#include "hex.h"
#include "stop.h"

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

// Writes what is left of line straight to stdout's descriptor, after
// anything the caller left in stdout's buffer. A signal that interrupts a
// write on a full pipe interrupts no more than the wait. With stoppable, a
// stop request ends the wait for a stdout that takes nothing (EINTR, the
// rest kept in line); without, only an error or the signal's default action
// does. Returns 0 once the line is out, EINTR, or the errno.
int write_out(ReplyLine &line, bool stoppable)
{
    // What the caller left in stdout's buffer may meet a closed pipe too.
    if (line.written == 0 && std::fflush(stdout) != 0)
        return errno != 0 ? errno : EIO;
    const int fd = fileno(stdout);
    while (line.pending()) {
        if (stoppable && stop_requested())
            return EINTR;
        const ssize_t n = write(fd, line.text.data() + line.written, line.text.size() - line.written);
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

// Writes a line just made, as reply_put does.
int put_line(ReplyLine &line)
{
    line.written = 0;
    const int err = write_out(line, true);
    if (err == 0)
        return 0;
    if (err == EINTR)
        return REPLY_HELD;
    line.written = line.text.size();
    return -err;
}

} // namespace

int reply_put(ReplyLine &line, const unsigned char (&report)[REPORT_LEN])
{
    // Done by table, as it runs once for every report of a reply that may
    // not end.
    line.text.resize(ReplyLine::LEN);
    hex_columns(report, REPORT_LEN, line.text.data());
    line.text.back() = '\n';
    return put_line(line);
}

int reply_put_text(ReplyLine &line, std::string_view text)
{
    line.text.assign(text);
    return put_line(line);
}

int reply_finish(ReplyLine &line)
{
    const int err = line.pending() ? write_out(line, false) : 0;
    return -err;
}

int put_out(std::string_view text)
{
    ReplyLine line;
    line.text.assign(text);
    return write_out(line, false);
}

SigpipeHold::SigpipeHold()
{
    struct sigaction now {};
    if (sigaction(SIGPIPE, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL)
        return;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    held_ = pthread_sigmask(SIG_BLOCK, &pipe, &before_) == 0;
}

SigpipeHold::~SigpipeHold()
{
    // A pending SIGPIPE that the mask before did not block is delivered as
    // the call returns.
    if (held_)
        pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

void report_output_error(int err)
{
    if (err != EPIPE)
        std::fprintf(stderr, "Cannot write output: %s\n", std::strerror(err));
}
