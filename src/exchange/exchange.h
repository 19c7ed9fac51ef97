// SPDX-License-Identifier: MIT
// One exchange, over whichever transport its request names: the path that
// every transport shares, written once, instantiated by each backend with
// the type of its link to the reader (transport.h); the wait for the
// reader, which the path owns; and the write, pause and read loop. Not
// public.
//
// A link (UsbfsLink in usbfs.cpp, HidrawLink in hidraw.cpp) has
//   static constexpr bool NEEDS_NODE     whether the reader is there only
//                                        once its hidraw node is
//   static constexpr bool TURN_ON_NODE   whether, where sysfs shows no USB
//                                        device, the turn may be taken on
//                                        a file of the usbfs node
//   int open(x, dev)                     before the turn: what the exchange
//                                        opens of the reader
//   int take(x, reached, watcher)        after it: interface 0 claimed, or
//                                        the node found and opened
//   int set_report(data, len), get_report(data, len)
//                                        one Feature report each way
//   int give_back(x)                     the reader handed back
//   void tell_once_back(x)               what --verbose says once the reader
//                                        is back and the turn let go
// open and take give NOT_THERE_YET while the wait goes on (x.looking) for a
// reader that went, or is not ready yet.
#ifndef QUODLIN_EXCHANGE_H
#define QUODLIN_EXCHANGE_H

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <libusb.h>
#include <unistd.h>

#include "exchange/answers.h"
#include "exchange/elsewhere.h"
#include "exchange/explain.h"
#include "exchange/messages.h"
#include "exchange/request.h"
#include "exchange/turn.h"
#include "exchange/watch_process.h"
#include "finding/find.h"
#include "finding/wait.h"
#include "output/output.h"
#include "process/process.h"
#include "text/hex.h"

// The most bytes a command may have.
constexpr int COMMAND_MAX = 1024;

// The LRC check byte: the exclusive OR of the first len bytes.
inline unsigned char lrc(const unsigned char *data, int len)
{
    unsigned char x = 0;
    for (int i = 0; i < len; ++i)
        x ^= data[i];
    return x;
}

// The device protocol's pause between the command and the first read, whole:
// a signal that cuts a sleep short leaves the reader no less time. Only a
// stop request ends it early. Returns false when a stop ended it.
bool pause_for_reply();
constexpr unsigned REPLY_PAUSE_MS = 500;

// Whether a failed transfer is the stop's doing: one the stop cancelled, or
// one that could not be cut short and ended after the stop was asked for.
// Either way the stop is the news, not the transfer.
bool stopped(int r);

// One exchange in flight on this thread, from the start of its path to its
// end: its state, which requests to stop it answers, SIGPIPE held back, and
// a reply line a stop caught half printed, to be finished once the device
// has been handed back. sendcmd finds it through in_flight_here().
struct InFlight {
    ExchangeState &x;
    StopWindow stop;
    // Let go after the reply line, once the device is back and the line
    // finished.
    SigpipeHold sigpipe;
    ReplyLine held;

    explicit InFlight(ExchangeState &state) : x(state)
    {
        held.sink = LineSink{x.request.reader_name != nullptr ? x.request.reader_name : "", x.request.share};
        set_in_flight(this);
    }
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;
    ~InFlight() { set_in_flight(nullptr); }
};

// Finishes a reply line a stop caught half printed, once the device has
// been handed back, so that no report read from the reader is lost. Returns
// result, or -1 after an output error.
int finish_reply(InFlight &run, int result);

// Writes cmd as Feature reports over link, pauses, then prints the replies
// until the end-of-reply report. A stop request is looked at before the
// command (then nothing is sent), after it, and before each read; a
// transfer or a print it cuts short ends the exchange silently, a reply
// line it caught half printed left in run.held. Returns 0, a failed
// transfer's code (said on stderr), -1 for an output error (said, unless
// the reader of stdout has gone), or LIBUSB_ERROR_INTERRUPTED for a stop.
template <class Link> int write_pause_read(InFlight &run, Link &link, unsigned char *cmd, int cmdlen)
{
    ExchangeState &x = run.x;
    if (stop_requested())
        return LIBUSB_ERROR_INTERRUPTED;

    for (int off = 0; off < cmdlen; off += CMD_MAX) {
        const int chunk = cmdlen - off < CMD_MAX ? cmdlen - off : CMD_MAX;
        const int r = link.set_report(cmd + off, chunk);
        if (r < 0) {
            if (stopped(r))
                return LIBUSB_ERROR_INTERRUPTED;
            say(x, "fail to write data.\n");
            step(x, "the write failed: %s", result_words(r));
            if (r == LIBUSB_ERROR_PIPE)
                step(x, "%s", stall_text(true));
            return r;
        }
        if (x.request.verbose)
            step(x, "sent %s", spaced_hex(cmd + off, static_cast<std::size_t>(chunk)).c_str());
    }

    // The whole command is out: a stop that came during it needs no pause.
    if (!pause_for_reply())
        return LIBUSB_ERROR_INTERRUPTED;
    step(x, "paused %u ms", REPLY_PAUSE_MS);

    unsigned char data[REPORT_LEN];
    for (;;) {
        if (stop_requested())
            return LIBUSB_ERROR_INTERRUPTED;
        // A short read leaves no stale bytes from the previous report.
        std::memset(data, 0, sizeof data);
        const int r = link.get_report(data, REPORT_LEN);
        if (r < 0) {
            if (stopped(r))
                return LIBUSB_ERROR_INTERRUPTED;
            say(x, "fail to read data.\n");
            step(x, "the read failed: %s", result_words(r));
            if (r == LIBUSB_ERROR_PIPE)
                step(x, "%s", stall_text(false));
            return r;
        }
        if (x.request.verbose)
            step(x, "read %s", spaced_hex(data, REPORT_LEN).c_str());
        const int out = answer_report(x, run.held, data);
        if (out == REPLY_HELD)
            return LIBUSB_ERROR_INTERRUPTED;
        if (out < 0) {
            say_output_error(x, -out);
            return -1;
        }
        if (isNAK(data, REPORT_LEN))
            return 0;
    }
}

// Each command of x's list (--commands) in turn, as write_pause_read sends
// one: its own copy with its check byte, its chunks, its pause and its reply
// to the end-of-reply report. The first that does not succeed ends the
// list, nothing after it sent, and its result is the list's; a stop
// request ends it as it ends one command. x.command counts the commands
// begun; with --records each one's reports are kept apart.
template <class Link> int write_list(InFlight &run, Link &link, const std::vector<ListedCommand> &list)
{
    ExchangeState &x = run.x;
    unsigned char cmd[COMMAND_MAX];
    for (const ListedCommand &c : list) {
        const int cmdlen = static_cast<int>(c.bytes.size());
        if (cmdlen < 1 || cmdlen > COMMAND_MAX)
            return -1;
        if (x.command > 0 && x.request.records) {
            x.kept_before.push_back(std::move(x.kept));
            x.kept = KeptReply{};
        }
        ++x.command;
        step(x, "command %zu of %zu: %s", x.command, list.size(), c.text.c_str());
        std::memcpy(cmd, c.bytes.data(), c.bytes.size());
        cmd[cmdlen - 1] = lrc(cmd, cmdlen - 1);
        const int r = write_pause_read(run, link, cmd, cmdlen);
        if (r != 0)
            return r;
    }
    return 0;
}

// The write, pause and read phase over usbfs, on devh whose interface 0 is
// claimed, of the exchange in flight on this thread: write_pause_read over
// that handle (usbfs.cpp). Outside an exchange it does nothing and returns
// -1.
int sendcmd(libusb_device_handle *devh, unsigned char *cmd, int cmdlen);

// The reader once it is there: libusb's session, the reader found, the
// link's hold on it and this run's turn at it. Let go in the reverse order.
template <class Link> struct Reached {
    std::optional<UsbSession> usb;
    DeviceRef dev;
    bool never_interface_0 = false;
    Link link;
    Turn turn;
    DeviceSpot spot;
};

// One look for the reader x's request asks for: finds it, opens it, takes
// its turn and takes it, into r. While the wait goes on (x.looking) a
// reader not there yet gives NOT_THERE_YET, having said nothing: none
// matches, udev has not finished with it or it lacks what the link needs
// yet, or it went before the open or the turn. Returns 0, or the code of
// the step that failed.
template <class Link> int look(ExchangeState &x, std::optional<Reached<Link>> &reached, Watcher *watcher)
{
    const Request &req = x.request;
    reached.reset();
    Reached<Link> &r = reached.emplace();
    r.usb.emplace();
    if (r.usb->rc < 0)
        return usb_started(x, r.usb->rc);
    int result = 0;
    if (req.reader != nullptr)
        r.dev.reset(libusb_ref_device(req.reader));
    else
        result = find_first_reader(req.selector, req.criteria, r.dev);
    if (result < 0)
        return result;
    if (!r.dev) {
        say_no_match(x);
        return x.looking ? NOT_THERE_YET : LIBUSB_ERROR_NO_DEVICE;
    }
    if (x.looking) {
        result = reader_there(r.dev.get(), Link::NEEDS_NODE, r.never_interface_0);
        if (result <= 0)
            return result < 0 ? result : NOT_THERE_YET;
    }
    if (req.verbose) {
        const std::string chosen = chosen_text(r.dev.get(), req.selector, req.criteria);
        if (!chosen.empty())
            step(x, "%s", chosen.c_str());
    }
    result = r.link.open(x, r.dev.get());
    if (result != 0)
        return result;
    // From here to the hand-back the reader is this run's alone.
    result = take_turn(x, r.dev.get(), Link::TURN_ON_NODE, r.turn, r.spot);
    if (result < 0)
        return x.looking && result == LIBUSB_ERROR_NO_DEVICE ? NOT_THERE_YET : result;
    return r.link.take(x, r, watcher);
}

// The whole exchange over Link for x's request, in order: libusb's
// session, the reader found (with a wait, waited for: look, and while it is
// not there yet and the wait allows, wait for the next event and look
// again), opened, its turn, taken, the check byte put in cmd's last byte,
// the write, pause and read loop, the reader handed back, the turn let go
// and the watcher told; then, with everything closed, a reply line a stop
// caught half printed finished. A closed standard output refuses it before
// anything starts; with standard error closed it says nothing.
template <class Link> int exchange_over(ExchangeState &x, unsigned char *cmd, int cmdlen)
{
    if (cmd == nullptr || cmdlen < 1)
        return -1;
    // A caller's closed standard descriptor is a free number that the
    // exchange's own first file would take: with stdout closed the reply
    // would go into it, so nothing starts, as the tool refuses to; with
    // stderr closed the exchange runs and says nothing. The caller's
    // descriptors are left as they are.
    x.quiet = x.quiet || descriptor_closed(STDERR_FILENO);
    if (descriptor_closed(STDOUT_FILENO)) {
        say_output_error(x, EBADF);
        return -1;
    }
    // A child forked while libusb was busy in the parent leaves libusb be.
    if (libusb_inherited())
        return exchange_elsewhere(x, cmd, cmdlen);
    const Request &req = x.request;
    InFlight run(x);
    Watcher watcher;
    Watcher *watched = req.watched ? &watcher : nullptr;
    int result = 0;
    {
        std::optional<Reached<Link>> reached;
        // Listening before the first look: nothing that comes after it is
        // missed.
        std::optional<ReaderWait> wait;
        if (req.wait != WAIT_NONE)
            wait.emplace(req.wait, req.selector, req.criteria);
        x.looking = wait.has_value();
        for (bool first = true;; first = false) {
            result = look(x, reached, watched);
            if (result != NOT_THERE_YET)
                break;
            if (first && wait->hears_udev())
                step(x, "no reader there yet: waiting for udev to tell of one, and looking again every %lld ms",
                     static_cast<long long>(UDEV_LOOK_EVERY.count()));
            else if (first)
                step(x, "no reader there yet, and udev does not run here: looking again every %lld ms",
                     static_cast<long long>(NO_UDEV_LOOK_EVERY.count()));
            result = wait->next();
            if (result == LIBUSB_ERROR_TIMEOUT) {
                // The bound has passed: once more as if there were no wait,
                // so that the run ends as it would have without it.
                x.looking = false;
                result = look(x, reached, watched);
                break;
            }
            if (result < 0)
                break;
        }
        x.looking = false;
        Reached<Link> &r = *reached;
        if (result == 0 && req.commands != nullptr) {
            result = write_list(run, r.link, *req.commands);
        } else if (result == 0) {
            cmd[cmdlen - 1] = lrc(cmd, cmdlen - 1);
            result = write_pause_read(run, r.link, cmd, cmdlen);
        }
        // A failed transfer is the news; a failed hand-back after it has
        // already said so on stderr. After a failed claim a detached driver
        // still gets the device back, but the claim's code is what the
        // caller needs.
        const int back = r.link.give_back(x);
        if (result == 0)
            result = back;
        // The watcher's copy would keep the turn as long as the watcher
        // lives.
        r.turn.release();
        watcher_back(watched);
        r.link.tell_once_back(x);
    }
    // The device has its driver back: a reply line a stop caught half
    // printed is finished now.
    return finish_reply(run, result);
}

#endif
