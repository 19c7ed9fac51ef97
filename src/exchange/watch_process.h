// SPDX-License-Identifier: MIT
// Starting one exchange's watcher, quodlin-watch (watcher.cpp), and telling
// it of interface 0, and starting the library's other programs: the same
// for the tool and for a program that links the library. Such a program may have threads, so nothing runs in a copy
// of it but what leads to the exec. Not public.
#ifndef QUODLIN_WATCH_PROCESS_H
#define QUODLIN_WATCH_PROCESS_H

#include <string>
#include <vector>

// One exchange's quodlin-watch, as the usbfs path tells it of interface 0:
// started when the interface is about to be taken, told "back" when the
// exchange is done with it, and let go when this goes (it then ends on its
// own). The caller never sees it: it is made, by clone3, by a middle
// process that has no exit signal, never execs and ends at once, waited for
// through its pidfd; so no waitpid(-1), SIGCHLD handler or ignored SIGCHLD
// of the caller's meets either of them. It gets the caller's environment as
// it is. Where none can be started (watch_program finds none, or a system
// call fails), the exchange runs without one, and nothing is said.
struct Watcher {
    int sock = -1;
    Watcher() = default;
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;
    ~Watcher();
};

// Just before interface 0 is taken, with the opened device's bus number and
// address and its open sysfs directory, which tells this device from any
// later one at that address and is the file that holds the run's turn at
// the reader (the watcher's copy keeps the turn until the hand-back):
// starts the watcher, then tells it. Best effort: a failed write changes
// nothing in the exchange, and a socket whose reader has gone raises no
// SIGPIPE. A null w does nothing. With on_node the turn's file is a file
// of the usbfs node instead (sysfs shows no USB device): the watcher then
// keys on a file of the node of its own.
void watcher_taken(Watcher *w, int bus, int address, int sysfs_dir, bool on_node);

// Once the exchange is done with the interface, handed back or never
// taken, and the turn let go. A null w does nothing.
void watcher_back(Watcher *w);

// Where quodlin-watch is, as an absolute path whatever the working
// directory: $QUODLIN_WATCH when set (not for a set-user-ID or set-group-ID
// program); else, for the shared library, LIBDIR/libquodlin0/quodlin-watch,
// LIBDIR being the directory of the library's file as the process maps it;
// for a program that carries the library's code itself (the tool), the
// directory that the install puts it in, found from the program's own file
// (/proc/self/exe) and the path from the install's bindir to its libdir,
// then libquodlin0/quodlin-watch beside the program, where the build tree
// has it. Returns "" when there is none to be found.
std::string watch_program();

// Where quodlin-exchange is (exchange_program.cpp), found as quodlin-watch
// is without $QUODLIN_WATCH, in the same directory. "" when there is none.
std::string exchange_program();

// Starts args[0] (an absolute path) with args as its arguments, as the
// watcher is started: nobody's child of the caller's, in a session of its
// own with the stop signals ignored, the caller's environment as it is and
// its standard descriptors, a socket to the caller on WATCH_SOCKET_FD and
// the caller's pidfd on WATCH_CALLER_PIDFD (watch_protocol.h). Returns the
// caller's end of the socket, or -1 when the program could not be started.
int start_detached(std::vector<std::string> args);

#endif
