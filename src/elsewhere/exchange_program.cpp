// SPDX-License-Identifier: MIT
// quodlin-exchange: one exchange, or one listing, for a child that a
// program linking the library forked without exec while libusb was in use
// (elsewhere.h), in a fresh process with a libusb of its own. Started by
// that call, never by hand:
//   quodlin-exchange send TRANSPORT QUIET VERBOSE WAIT TIMEOUT_MS
//                         HAS_SELECTOR SELECTOR PORT HAS_SERIAL SERIAL CMD
//   quodlin-exchange list VID PID QUIET
// with the caller's standard descriptors as its own, the socket to the
// call on WATCH_SOCKET_FD and the caller's pidfd on WATCH_CALLER_PIDFD. A
// stop note on the socket, the socket's end or the caller's end is a stop
// request. Once done, its output out, it writes the result line. Exit
// status 0, or 2 for arguments it was not started with.
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "exchange/elsewhere.h"
#include "exchange/request.h"
#include "exchange/watch_protocol.h"
#include "library/listing.h"
#include "process/process.h"
#include "text/hex.h"

namespace {

// Asks the exchange to stop once the call asks, or the call or its socket
// is gone.
void pass_stops()
{
    std::array<pollfd, 2> w{{{WATCH_SOCKET_FD, POLLIN, 0}, {WATCH_CALLER_PIDFD, POLLIN, 0}}};
    for (;;) {
        const int n = poll(w.data(), w.size(), -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || w[1].revents != 0)
            break;
        if (w[0].revents != 0) {
            char buf[16];
            const ssize_t got = recv(WATCH_SOCKET_FD, buf, sizeof buf, 0);
            if (got < 0 && errno == EINTR)
                continue;
            // The note, or the socket's end.
            break;
        }
    }
    request_stop();
}

bool flag(const char *text, bool &value)
{
    const std::string_view t(text);
    value = t == "1";
    return t == "0" || t == "1";
}

bool number(const char *text, int &value)
{
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < -2147483647L || v > 2147483647L)
        return false;
    value = static_cast<int>(v);
    return true;
}

// Runs the request; false for arguments it was not started with.
bool run(int argc, char **argv, int &result, int &last)
{
    if (argc == 13 && argv[1] == ELSEWHERE_SEND) {
        Request req;
        const std::string_view transport(argv[2]);
        req.transport = transport == HIDRAW.name ? &HIDRAW : transport == USBFS.name ? &USBFS : nullptr;
        bool quiet = false;
        bool has_selector = false;
        std::string cmd;
        if (req.transport == nullptr || !flag(argv[3], quiet) || !flag(argv[4], req.verbose) ||
            !number(argv[5], req.wait) || !number(argv[6], req.timeout_ms) || !flag(argv[7], has_selector) ||
            !flag(argv[10], req.criteria.has_serial) || !hex_bytes(argv[12], cmd) || cmd.empty())
            return false;
        if (has_selector)
            req.selector = argv[8];
        if (*argv[9] != '\0' && !parse_port_path(argv[9], req.criteria.port))
            return false;
        req.criteria.serial = argv[11];
        req.watched = true;
        ExchangeState x{req};
        x.quiet = quiet;
        auto *bytes = reinterpret_cast<unsigned char *>(cmd.data());
        const int len = static_cast<int>(cmd.size());
        result = req.transport->exchange(x, bytes, len);
        last = bytes[len - 1];
        return true;
    }
    if (argc == 5 && argv[1] == ELSEWHERE_LIST) {
        int vid = 0;
        int pid = 0;
        bool quiet = false;
        if (!number(argv[2], vid) || !number(argv[3], pid) || !flag(argv[4], quiet))
            return false;
        result = list_devices(vid, pid, Criteria{}, ListForm::Names, quiet);
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    // Nothing of the caller's but the standard three and these two.
    close_range(WATCH_CALLER_PIDFD + 1, ~0U, 0);
    // A write to a closed pipe is found out, then told to the call, which
    // raises it where it was made; the stop signals stay ignored as they
    // came, and every other signal as it was before the start.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigprocmask(SIG_SETMASK, &pipe, nullptr);

    std::thread(pass_stops).detach();
    int result = 0;
    int last = 0;
    if (!run(argc, argv, result, last))
        return 2;
    std::fflush(stdout);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const std::string line = std::to_string(result) + ' ' + std::to_string(last) + ' ' +
                             (sigismember(&pending, SIGPIPE) == 1 ? "1" : "0") + '\n';
    static_cast<void>(send(WATCH_SOCKET_FD, line.data(), line.size(), MSG_NOSIGNAL));
    // The watcher's end: the stops' thread is left as it is.
    std::_Exit(0);
}
