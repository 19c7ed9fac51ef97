// SPDX-License-Identifier: MIT
// quodlin: lists the reader's devices, or sends it one framed command and
// prints its reply reports.
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <unistd.h>

#include "cli/all_readers.h"
#include "exchange/answers.h"
#include "library/device.h"
#include "exchange/exchange_params.h"
#include "exchange/explain.h"
#include "finding/listing.h"
#include "exchange/messages.h"
#include "cli/options.h"
#include "exchange/send.h"
#include "process/stop_signals.h"
#include "exchange/wait.h"
#include "exchange/watch_process.h"

namespace {

// The signal that asked the exchange to stop, raised again once the device
// has been handed back. Atomic, as the handler may run on libusb's thread.
std::atomic<int> caught_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only touch a lock-free atomic");

void on_signal(int sig)
{
    // A closed pipe only asks for a stop; it never forces the way out.
    if (caught_signal != 0 && sig != SIGPIPE) {
        // Asked twice: the clean stop is stuck (a cancelled transfer that
        // never completes) or done and waiting on stdout, so leave now by
        // the default action.
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return;
    }
    if (caught_signal == 0)
        caught_signal = sig;
    dev_request_stop();
}

constexpr int NSIGNALS = sizeof STOP_SIGNALS / sizeof STOP_SIGNALS[0];

// The exchange with interrupts turned into a clean stop. Without
// SA_RESTART a signal cuts short the pause, the wait for the reader and a
// write to stdout, so the exchange looks at the request at once (or at its
// next wake-up, when the signal lands on libusb's thread). Only the kernel's
// Feature ioctl on a hidraw node is finished first: a signal cannot cut it.
int send_command(Request &req)
{
    ExchangeAnswers answers;
    answers.json = req.json;
    answers.records = req.records;
    // -d alone picks nothing. To the library an empty selector is none at
    // all, so beside --port or --serial it would let a device of any ids
    // be taken: refused here, before anything starts.
    ExchangeParams p;
    p.verbose = req.verbose;
    if (req.selector[0] == '\0') {
        step(p, "%s", exit_line(-1).c_str());
        return req.json ? finish_answers(answers, -1, 0) : -1;
    }

    struct sigaction old[NSIGNALS];
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < NSIGNALS; ++i) {
        sigaction(STOP_SIGNALS[i], nullptr, &old[i]);
        // A signal ignored by whoever started us (nohup) stays ignored; a
        // closed pipe is always worth noticing.
        if (old[i].sa_handler != SIG_IGN || STOP_SIGNALS[i] == SIGPIPE)
            sigaction(STOP_SIGNALS[i], &sa, nullptr);
    }

    int rc;
    {
        // The watcher starts as a library caller's does, just before
        // interface 0 is taken: a hidraw exchange, or one that finds no
        // reader, has none. It ends on its own once this goes.
        Watcher watcher;
        p.selector = req.selector;
        p.criteria = req.criteria;
        p.hidraw = req.hidraw;
        p.wait = req.wait;
        p.timeout_ms = req.timeout_ms;
        p.watcher = &watcher;
        if (req.json || req.records)
            p.answers = &answers;
        // With --all each reader's exchange has a watcher and answers of
        // its own, and the readers' ends are printed by send_to_all.
        rc = req.all ? send_to_all(p, req.cmd, req.cmdlen, caught_signal) : send_exchange(p, req.cmd, req.cmdlen);
        p.watcher = nullptr;
    }
    // The end in words, before the end object that keeps the messages and
    // before a signal that stopped the exchange ends the run; with --all
    // said before the last reader's end, whose messages keep it.
    if (!req.all)
        step(p, "%s", caught_signal != 0 ? signal_exit_line(caught_signal).c_str() : exit_line(rc).c_str());
    // The device is back: the records of what was read, and the end, are
    // printed before a signal that stopped the exchange ends the run.
    if ((req.json || req.records) && !req.all)
        rc = finish_answers(answers, rc, caught_signal);

    for (int i = 0; i < NSIGNALS; ++i)
        sigaction(STOP_SIGNALS[i], &old[i], nullptr);
    if (caught_signal != 0) {
        // End the way the shell expects of a tool stopped by this signal.
        std::signal(caught_signal, SIG_DFL);
        std::raise(caught_signal);
    }
    return rc;
}

// A standard descriptor left closed would be the next one libusb opens, and
// messages or reply lines would go into libusb's own files. With standard
// output closed there is nowhere for the result to go, so nothing is
// started; standard input and error get /dev/null.
int settle_std_descriptors()
{
    if (descriptor_closed(STDOUT_FILENO)) {
        std::fprintf(stderr, "Cannot write output: %s\n", std::strerror(EBADF));
        return -1;
    }
    // Opening a file may itself create descriptors (a preloaded library
    // connecting somewhere) that would land in the gaps: they are filled
    // first, then given /dev/null in place.
    std::array<int, 2> gaps{};
    std::size_t n = 0;
    for (const int fd : {STDIN_FILENO, STDERR_FILENO})
        if (descriptor_closed(fd) && dup2(STDOUT_FILENO, fd) == fd)
            gaps[n++] = fd;
    if (n == 0)
        return 0;
    const int null = open("/dev/null", O_RDWR);
    int err = null < 0 ? errno : 0;
    for (std::size_t i = 0; err == 0 && i < n; ++i)
        if (dup2(null, gaps[i]) != gaps[i])
            err = errno;
    if (null >= 0)
        close(null);
    if (err != 0) {
        std::fprintf(stderr, "Cannot open /dev/null: %s\n", std::strerror(err));
        return -1;
    }
    return 0;
}

} // namespace

int main(int argc, const char **argv)
{
    Request req;
    if (scan_options(argc, argv, req) < 0)
        return -1;
    if (settle_std_descriptors() < 0)
        return -1;
    if (req.help)
        return print_help();
    if (req.version)
        return print_version(QUODLIN_VERSION);
    if (req.optype == TYPE_LIST) {
        // With --wait, not before a device to list is there.
        int rc = wait_for_listing(req.vid, req.pid, req.criteria, req.wait);
        bool unended = false;
        if (rc == 0)
            rc = list_devices(req.vid, req.pid, req.criteria,
                              req.json           ? ListForm::Json
                              : req.long_listing ? ListForm::Long
                                                 : ListForm::Names,
                              false, &unended);
        // A listing tells nothing of its steps, only how it failed.
        if (rc < 0 && req.verbose)
            std::fprintf(stderr, "%squodlin: %s\n", unended ? "\n" : "", exit_line(rc).c_str());
        return rc;
    }
    return send_command(req);
}
