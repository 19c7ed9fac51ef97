// SPDX-License-Identifier: MIT
// quodlin: lists the reader's devices, or sends it one framed command and
// prints its reply reports.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <unistd.h>

#include "cli/all_readers.h"
#include "cli/options.h"
#include "exchange/answers.h"
#include "exchange/explain.h"
#include "exchange/messages.h"
#include "library/listing.h"
#include "output/output.h"
#include "process/process.h"

namespace {

// The exchange with interrupts turned into a clean stop (StopSignals).
// Only the kernel's Feature ioctl on a hidraw node is finished first: a
// signal cannot cut it.
int send_command(CommandLine &cl)
{
    const Request &req = cl.request;
    ExchangeState x{req};
    // -d alone picks nothing. To the library an empty selector is none at
    // all, so beside --port or --serial it would let a device of any ids
    // be taken: refused here, before anything starts. Its step is no
    // message of an exchange.
    if (req.selector[0] == '\0') {
        Request told = req;
        told.json = told.records = false;
        ExchangeState none{told};
        step(none, "%s", exit_line(-1).c_str());
        return req.json ? finish_answers(x, -1, 0) : -1;
    }

    int rc;
    {
        const StopSignals stop_signals;
        // The watcher starts as a library caller's does, just before
        // interface 0 is taken: a hidraw exchange, or one that finds no
        // reader, has none. With --all each reader's exchange has a watcher
        // and answers of its own, and the readers' ends are printed by
        // send_to_all.
        cl.request.watched = true;
        rc = cl.all ? send_to_all(x, cl.cmd, cl.cmdlen) : req.transport->exchange(x, cl.cmd, cl.cmdlen);
        // The end in words, before the end object that keeps the messages
        // and before a signal that stopped the exchange ends the run; with
        // --all said before the last reader's end, whose messages keep it.
        const int caught = StopSignals::caught();
        if (!cl.all)
            step(x, "%s", caught != 0 ? signal_exit_line(caught).c_str() : exit_line(rc).c_str());
        // The device is back: the records of what was read, and the end,
        // are printed before a signal that stopped the exchange ends the
        // run.
        if ((req.json || req.records) && !cl.all)
            rc = finish_answers(x, rc, caught);
    }
    StopSignals::end_as_caught();
    return rc;
}

// A standard descriptor left closed would be the next one libusb opens, and
// messages or reply lines would go into libusb's own files. With standard
// output closed there is nowhere for the result to go, so nothing is
// started; standard input and error get /dev/null.
int settle_std_descriptors()
{
    if (descriptor_closed(STDOUT_FILENO)) {
        report_output_error(EBADF);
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
    CommandLine cl;
    if (scan_options(argc, argv, cl) < 0)
        return -1;
    if (settle_std_descriptors() < 0)
        return -1;
    if (cl.help)
        return print_help();
    if (cl.version)
        return print_version(QUODLIN_VERSION);
    const Request &req = cl.request;
    if (cl.optype == TYPE_LIST) {
        // With --wait, not before a device to list is there.
        int rc = wait_for_listing(cl.vid, cl.pid, req.criteria, req.wait);
        bool unended = false;
        if (rc == 0)
            rc = list_devices(cl.vid, cl.pid, req.criteria,
                              req.json          ? ListForm::Json
                              : cl.long_listing ? ListForm::Long
                                                : ListForm::Names,
                              false, &unended, cl.descriptor);
        // A listing tells nothing of its steps, only how it failed.
        if (rc < 0 && req.verbose)
            std::fprintf(stderr, "%squodlin: %s\n", unended ? "\n" : "", exit_line(rc).c_str());
        return rc;
    }
    return send_command(cl);
}
