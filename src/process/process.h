// SPDX-License-Identifier: MIT
// What the process holds beside its exchanges, in one place: the requests
// to stop (dev_request_stop, in device.h) and which of them an exchange
// stops for; the signals the tool takes as a stop; the files a child
// forked without exec closes as it starts; SIGPIPE held back while an
// exchange writes; and the exchange in flight on each thread. Every atomic
// and every thread_local of src/ is here, in process.cpp. Not public.
#ifndef QUODLIN_PROCESS_H
#define QUODLIN_PROCESS_H

#include <csignal>

// ---- Stop requests ------------------------------------------------------

// Counts one request to stop: what dev_request_stop and the tool's signal
// handler do, and an output error that ends every exchange of a run. Only
// an atomic add, so async-signal-safe. An exchange stops for every request
// made since it began, and one that begins with none other in flight also
// for those made since the last one some exchange ended with: so several
// exchanges in flight at once (threads of one caller) all stop for one
// request, a request made while none runs stops the next to start, and one
// made for the exchanges in flight spares an exchange begun after it.
void request_stop();

// Whether this thread's exchange has been asked to stop; outside an
// exchange, whether a request is waiting for the next one.
bool stop_requested();

// Exchanges started together, one a thread, stop as one: each for every
// request made since the group began, however late it starts itself (an
// exchange begun beside others would otherwise spare itself the requests
// made before it). stop_group_begin gives what the group's threads pass to
// stop_group_join, before their exchange; stop_requested then answers for
// the group on such a thread outside an exchange too.
unsigned stop_group_begin();
void stop_group_join(unsigned begun);

// How often a wait for the reader or for stdout wakes up to look for a stop
// request that landed just before the wait began, or on libusb's thread.
constexpr long STOP_WAKE_UP_US = 100000;

// One exchange in flight on this thread, from its start to its end: which
// requests it stops for. At its end, however it ends, the requests made so
// far are spent. Each thread runs one exchange at a time.
struct StopWindow {
    StopWindow();
    StopWindow(const StopWindow &) = delete;
    StopWindow &operator=(const StopWindow &) = delete;
    ~StopWindow();
};

// ---- The signals the tool takes as a stop -------------------------------

// Those a shell, a terminal (Ctrl-C, Ctrl-\), `timeout -s`, a timer or a
// job's CPU and file size limits send to end a program, as opposed to the
// faults of its own (SIGSEGV, SIGABRT and the like). The tool turns them
// into a clean stop (StopSignals), and the watcher ignores them, as it must
// outlast each of them to do its work. SIGURG, ignored by default, is the
// tool's own wake-up (cli/all_readers.cpp).
constexpr int STOP_SIGNALS[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGPIPE, SIGQUIT, SIGALRM, SIGUSR1,
                                SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR};

// The tool's handler of STOP_SIGNALS for as long as this lives, without
// SA_RESTART: a signal cuts short the pause, the wait for the reader and a
// write to stdout, so the exchange looks at the request at once (or at its
// next wake-up, when the signal lands on libusb's thread). The first signal
// is a stop request; a second (but SIGPIPE) leaves at once by its default
// action, as the clean stop is stuck or done and waiting on stdout. A
// signal ignored by whoever started the tool (nohup) stays ignored, but a
// closed pipe is always worth noticing. When this goes the handlers before
// are back.
class StopSignals {
public:
    StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;
    ~StopSignals();
    // The first signal caught, or 0.
    static int caught();
    // Ends the process the way the shell expects of a tool stopped by the
    // signal caught, if one was: its default action, raised again. Called
    // once the device has been handed back and the handlers restored.
    static void end_as_caught();
};

// ---- Files a forked child closes -----------------------------------------

// What a child forked without exec does as it starts with the exchanges in
// flight at the fork. It closes their files: each run's turn file, and the
// usbfs file it has open.
// A child that kept them would keep the run's turn at the reader, and with
// the usbfs file the claim of interface 0, for as long as it lives, the
// caller gone or not. They are closed, never unlocked: the lock belongs to
// the open file, which the parent shares, and is still the parent's turn.
// One such file, from keep() until forget() or the end of this. Where more
// are in flight than there is room for, the file is left to the child (the
// watcher still waits for a claim it keeps).
class ClosedInChild {
public:
    ClosedInChild() = default;
    ClosedInChild(const ClosedInChild &) = delete;
    ClosedInChild &operator=(const ClosedInChild &) = delete;
    ~ClosedInChild() { forget(); }

    // A child forked from now on closes fd (none for -1).
    void keep(int fd);
    // Called before fd is closed, so that a child forked later never closes
    // a number that has become another file.
    void forget();

private:
    int place_ = -1;
};

// Held by an exchange while it opens a file it will keep, and finds out
// which it is: no other exchange of the process opens one meanwhile, so the
// one new file is this one's. A child forked meanwhile starts with it free.
class OpeningAlone {
public:
    OpeningAlone();
    OpeningAlone(const OpeningAlone &) = delete;
    OpeningAlone &operator=(const OpeningAlone &) = delete;
    ~OpeningAlone();
};

// Held by a thread from before it starts libusb's default context until
// after it has ended it: a child forked meanwhile without exec starts with
// libusb's state as the parent's threads had it at the fork, its locks
// perhaps held by threads the child does not have, and its files the
// parent's. Such a child never calls libusb: its exchanges run in a fresh
// process (exchange/elsewhere.h).
class LibusbInUse {
public:
    LibusbInUse();
    LibusbInUse(const LibusbInUse &) = delete;
    LibusbInUse &operator=(const LibusbInUse &) = delete;
    ~LibusbInUse();
};

// Whether this process is such a child, or a child of one: true for the
// rest of its life, as the parent's libusb state it copied never ends.
bool libusb_inherited();

// ---- SIGPIPE held back ----------------------------------------------------

// SIGPIPE held back in this thread for the length of an exchange, where it
// is at its default action: a reply line written to a pipe whose reader has
// gone must not end the process with interface 0 still taken. A SIGPIPE
// raised or sent meanwhile stays pending, and is delivered when this goes,
// once the device has been handed back. A handler (the tool's turns SIGPIPE
// into a stop request) or an ignored SIGPIPE is left as it is: neither ends
// the process, so nothing is blocked and each reply line costs one write.
class SigpipeHold {
public:
    SigpipeHold();
    SigpipeHold(const SigpipeHold &) = delete;
    SigpipeHold &operator=(const SigpipeHold &) = delete;
    ~SigpipeHold();

private:
    bool held_ = false;
    sigset_t before_{};
};

// ---- The exchange in flight on this thread --------------------------------

// Set by an exchange for its length (exchange/exchange.h), so that
// sendcmd, whose three arguments are all it has ever been given, finds the
// request, the state and the stop window of the exchange it is the write,
// pause and read phase of. Per thread, as a library caller may run
// exchanges on several threads at once. Null outside an exchange.
struct InFlight;
void set_in_flight(InFlight *run);
InFlight *in_flight_here();

// ---- Standard descriptors -------------------------------------------------

// Whether descriptor fd is closed in this process. A call that finds one of
// the caller's standard descriptors closed must not write to that number:
// the first file the call opens (libusb's own, say) takes it.
bool descriptor_closed(int fd);

#endif
