// SPDX-License-Identifier: MIT
#include "exchange/elsewhere.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <numeric>
#include <string_view>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "exchange/messages.h"
#include "exchange/request.h"
#include "exchange/watch_process.h"
#include "output/output.h"
#include "process/process.h"

namespace {

// The result line, "RESULT LAST SIGPIPE\n", read into its three numbers.
bool result_line(const char *line, int &result, int &last, int &pipe)
{
    const std::array<int *, 3> into{&result, &last, &pipe};
    for (int *n : into) {
        char *end = nullptr;
        errno = 0;
        const long v = std::strtol(line, &end, 10);
        if (errno != 0 || end == line || v < INT_MIN || v > INT_MAX)
            return false;
        *n = static_cast<int>(v);
        line = end;
    }
    return *line == '\n';
}

// Runs quodlin-exchange with argv (its path first; null where they could
// not be made) and waits for its result line, passing a stop request on.
// Returns the result, with last and sigpipe as it says them. The caller is
// a child forked while other threads may have held the allocator's locks:
// nothing here allocates.
int run_elsewhere(ExchangeState &x, char *const *argv, int &last, bool &sigpipe)
{
    const char *program = exchange_program();
    if (program[0] == '\0' || access(program, X_OK) != 0) {
        step(x, "forked while libusb was in use, and quodlin-exchange is not there to run this in a fresh process");
        return ELSEWHERE_NONE;
    }
    const int sock = argv != nullptr ? start_detached(argv) : -1;
    if (sock < 0) {
        step(x, "forked while libusb was in use, and %s could not be started", program);
        return ELSEWHERE_NONE;
    }
    std::array<char, 64> said{};
    std::size_t have = 0;
    bool whole = false;
    bool stop_sent = false;
    while (!whole && have < said.size() - 1) {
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
        const ssize_t got = recv(sock, said.data() + have, said.size() - 1 - have, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        whole = std::memchr(said.data() + have, '\n', static_cast<std::size_t>(got)) != nullptr;
        have += static_cast<std::size_t>(got);
    }
    close(sock);
    int result = 0;
    int pipe = 0;
    if (!whole || !result_line(said.data(), result, last, pipe))
        return ELSEWHERE_LOST;
    sigpipe = pipe != 0;
    return result;
}

// The longest port path, BUS-PORT.PORT...: an int and PORTS_MAX bytes, each
// after its separator.
constexpr std::size_t PORT_TEXT_MAX = 12 + 4 * PORTS_MAX + 1;

// The port path as port_path_text has it ("" for none), in buf.
std::string_view port_chars(const PortPath &port, std::array<char, PORT_TEXT_MAX> &buf)
{
    std::size_t at = 0;
    for (int i = 0; port.depth > 0 && i <= port.depth; ++i) {
        const int n = i == 0 ? port.bus : port.ports[static_cast<std::size_t>(i - 1)];
        const int len = std::snprintf(buf.data() + at, buf.size() - at, i == 0 ? "%d" : i == 1 ? "-%d" : ".%d", n);
        at = std::min(at + static_cast<std::size_t>(std::max(len, 0)), buf.size() - 1);
    }
    return {buf.data(), at};
}

// Room for the arguments of quodlin-exchange: its path, the texts given,
// and the rest, numbers and flags.
std::size_t room_for(std::initializer_list<std::size_t> texts)
{
    return std::accumulate(texts.begin(), texts.end(), std::strlen(exchange_program()) + 256,
                           [](std::size_t room, std::size_t t) { return room + t + 1; });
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
    const std::string_view selector = p.selector != nullptr ? p.selector : "";
    std::array<char, PORT_TEXT_MAX> port_buf{};
    const std::string_view port = port_chars(p.criteria.port, port_buf);
    ProgramArgs args(room_for({std::strlen(p.transport->name), selector.size(), port.size(), p.criteria.serial.size(),
                               2 * static_cast<std::size_t>(cmdlen)}));
    const bool made = args.add(exchange_program()) && args.add(ELSEWHERE_SEND) && args.add(p.transport->name) &&
                      args.add(x.quiet ? "1" : "0") && args.add(p.verbose ? "1" : "0") && args.add_number(p.wait) &&
                      args.add_number(p.timeout_ms) && args.add(p.selector != nullptr ? "1" : "0") &&
                      args.add(selector) && args.add(port) && args.add(p.criteria.has_serial ? "1" : "0") &&
                      args.add(p.criteria.serial) && args.add_hex(cmd, cmdlen);
    int last = cmd[cmdlen - 1];
    bool sigpipe = false;
    const int r = run_elsewhere(x, made ? args.argv() : nullptr, last, sigpipe);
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
    ProgramArgs args(room_for({}));
    const bool made = args.add(exchange_program()) && args.add(ELSEWHERE_LIST) && args.add_number(vid) &&
                      args.add_number(pid) && args.add(quiet ? "1" : "0");
    int last = 0;
    bool sigpipe = false;
    const int r = run_elsewhere(x, made ? args.argv() : nullptr, last, sigpipe);
    if (sigpipe)
        raise(SIGPIPE);
    return r;
}
