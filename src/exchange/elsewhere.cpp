// SPDX-License-Identifier: MIT
#include "exchange/elsewhere.h"

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "exchange/messages.h"
#include "exchange/request.h"
#include "exchange/watch_process.h"
#include "output/output.h"
#include "process/process.h"
#include "text/hex.h"

namespace {

// The decimal numbers text starts with, one after another, each after
// blanks: false where one is missing or out of an int's range.
template <std::size_t N> bool read_numbers(const std::string &text, std::array<int, N> &numbers)
{
    const char *at = text.c_str();
    for (int &n : numbers) {
        char *end = nullptr;
        errno = 0;
        const long v = std::strtol(at, &end, 10);
        if (end == at || errno != 0 || v < INT_MIN || v > INT_MAX)
            return false;
        n = static_cast<int>(v);
        at = end;
    }
    return true;
}

// Runs quodlin-exchange with args after its path and waits for its result
// line, passing a stop request on. Returns the result, with last and
// sigpipe as it says them.
int run_elsewhere(ExchangeState &x, std::vector<std::string> args, int &last, bool &sigpipe)
{
    const std::string program = exchange_program();
    if (program.empty()) {
        step(x, "forked while libusb was in use, and quodlin-exchange is not there to run this in a fresh process");
        return ELSEWHERE_NONE;
    }
    args.insert(args.begin(), program);
    const int sock = start_detached(std::move(args));
    if (sock < 0) {
        step(x, "forked while libusb was in use, and %s could not be started", program.c_str());
        return ELSEWHERE_NONE;
    }
    std::string said;
    bool stop_sent = false;
    for (;;) {
        if (!stop_sent && stop_requested()) {
            stop_sent = true;
            static_cast<void>(send(sock, STOP_NOTE.data(), STOP_NOTE.size(), MSG_NOSIGNAL));
        }
        pollfd w{sock, POLLIN, 0};
        const int n = poll(&w, 1, static_cast<int>(STOP_WAKE_UP_US / 1000));
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0)
            continue;
        char buf[64];
        const ssize_t got = recv(sock, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        said.append(buf, static_cast<std::size_t>(got));
        if (said.find('\n') != std::string::npos)
            break;
    }
    close(sock);
    std::array<int, 3> said_as{}; // the result, the last byte, SIGPIPE
    if (said.find('\n') == std::string::npos || !read_numbers(said, said_as))
        return ELSEWHERE_LOST;
    last = said_as[1];
    sigpipe = said_as[2] != 0;
    return said_as[0];
}

} // namespace

int exchange_elsewhere(ExchangeState &x, unsigned char *cmd, int cmdlen)
{
    const Request &p = x.request;
    const StopWindow stop;
    // A SIGPIPE at its default action waits for the end of the call, as
    // in an exchange here.
    const SigpipeHold sigpipe_hold;
    // What the caller left in stdout's buffer goes before the reply, as an
    // exchange here writes it before its first line.
    static_cast<void>(put_out(""));
    std::vector<std::string> args{std::string(ELSEWHERE_SEND),
                                  p.transport->name,
                                  x.quiet ? "1" : "0",
                                  p.verbose ? "1" : "0",
                                  std::to_string(p.wait),
                                  std::to_string(p.timeout_ms),
                                  p.selector != nullptr ? "1" : "0",
                                  p.selector != nullptr ? p.selector : "",
                                  port_path_text(p.criteria.port),
                                  p.criteria.has_serial ? "1" : "0",
                                  p.criteria.serial,
                                  hex_text(cmd, cmdlen)};
    int last = cmd[cmdlen - 1];
    bool sigpipe = false;
    const int r = run_elsewhere(x, std::move(args), last, sigpipe);
    cmd[cmdlen - 1] = static_cast<unsigned char>(last);
    if (sigpipe)
        raise(SIGPIPE);
    return r;
}

int list_elsewhere(int vid, int pid, bool quiet)
{
    const Request req;
    ExchangeState x{req};
    x.quiet = quiet;
    static_cast<void>(put_out(""));
    int last = 0;
    bool sigpipe = false;
    const int r = run_elsewhere(
        x, {std::string(ELSEWHERE_LIST), std::to_string(vid), std::to_string(pid), quiet ? "1" : "0"}, last, sigpipe);
    if (sigpipe)
        raise(SIGPIPE);
    return r;
}
