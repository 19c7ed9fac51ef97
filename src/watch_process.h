// SPDX-License-Identifier: MIT
// The watcher as a process of its own, quodlin-watch, for a program that
// links the library. Such a program may have threads, so nothing runs in a
// copy of it but what leads to the exec. Not public.
#ifndef QUODLIN_WATCH_PROCESS_H
#define QUODLIN_WATCH_PROCESS_H

#include "usbfs.h"

// One exchange's quodlin-watch: started when the exchange is about to take
// interface 0, told "back" when it is done, and let go when this goes. The
// caller never sees it: it is made, by clone3, by a middle process that has
// no exit signal, never execs and ends at once, waited for through its
// pidfd; so no waitpid(-1), SIGCHLD handler or ignored SIGCHLD of the
// caller's meets either of them. It gets the caller's environment as it
// is. It is found at $QUODLIN_WATCH, or else at
// DIR/libquodlin0/quodlin-watch, DIR being the directory the library was
// loaded from (an install under any prefix, a staging and the build tree
// alike).
struct WatchProcess {
    int sock = -1;
    WatchProcess() = default;
    WatchProcess(const WatchProcess &) = delete;
    WatchProcess &operator=(const WatchProcess &) = delete;
    ~WatchProcess();
};

// Hooks that start w's watcher at "taken" and then write it the notes.
// Where none can be started, the exchange runs without one, as the tool's
// does when its fork fails.
LeaseHooks watch_process_hooks(WatchProcess &w);

#endif
