// SPDX-License-Identifier: MIT
// The watcher as a process of its own, quodlin-watch, for a program that
// links the library. Such a program may have threads, so nothing runs in a
// copy of it but what leads to the exec. Not public.
#ifndef QUODLIN_WATCH_PROCESS_H
#define QUODLIN_WATCH_PROCESS_H

// One exchange's watcher, as the usbfs path tells it of interface 0. The
// tool starts its own before the exchange (watcher_start, in watcher.h) and
// keeps its socket in sock; a library call sets start_on_taken instead,
// and gets a quodlin-watch started when the interface is about to be taken.
// Its socket is closed when this goes: the watcher then ends on its own.
//
// The library's quodlin-watch is made, by clone3, by a middle process that
// has no exit signal, never execs and ends at once, waited for through its
// pidfd; so no waitpid(-1), SIGCHLD handler or ignored SIGCHLD of the
// caller's meets either of them, and the caller never sees it. It gets the
// caller's environment as it is. It is found at $QUODLIN_WATCH, or else at
// DIR/libquodlin0/quodlin-watch, DIR being the directory the library was
// loaded from (an install under any prefix, a staging and the build tree
// alike). Where none can be started, the exchange runs without one, as the
// tool's does when its fork fails.
struct Watcher {
    int sock = -1;
    bool start_on_taken = false;
    Watcher() = default;
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;
    ~Watcher();
};

// Just before interface 0 is taken, with the opened device's bus number and
// address and its open sysfs directory, which tells this device from any
// later one at that address and is the file that holds the run's turn at
// the reader (the watcher's copy keeps the turn until the hand-back). A
// null w does nothing.
void watcher_taken(Watcher *w, int bus, int address, int sysfs_dir);

// Once the exchange is done with the interface, handed back or never
// taken, and the turn let go. A null w does nothing.
void watcher_back(Watcher *w);

#endif
