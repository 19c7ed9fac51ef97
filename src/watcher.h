// SPDX-License-Identifier: MIT
// A small process that outlives the tool, or a program that links the
// library, while interface 0 is taken from its kernel driver, and hands the
// interface back if its caller dies first (SIGKILL, a crash, the second
// stop signal). The tool forks its own; the library starts quodlin-watch
// (watch_process.h), which runs the same watch. Not public.
#ifndef QUODLIN_WATCHER_H
#define QUODLIN_WATCHER_H

#include <cstddef>
#include <initializer_list>
#include <string_view>

// The watcher's protocol: lines its caller writes to it while the exchange
// runs. "taken BUS ADDRESS" (decimal) just before interface 0 is taken,
// with the device's open sysfs directory passed along (SCM_RIGHTS): the
// watcher acts only while sysfs still shows that very directory for the
// device, and no other run has taken its turn there; "back" once the exchange is done with it, handed back or never
// taken.
constexpr std::string_view NOTE_TAKEN = "taken";
constexpr std::string_view NOTE_BACK = "back";

// Reads the notes from sock until the exchange is over or the process
// pidfd refers to is gone, and if that process left interface 0 taken,
// gives it back; then ends the process. It keeps no other descriptor,
// works in /, has /dev/null for stdin, stdout and stderr, and uses only
// plain system calls: it may run in a fork of the tool.
[[noreturn]] void watch(int sock, int pidfd);

// Where quodlin-watch finds its socket and its caller's pidfd.
constexpr int WATCH_SOCKET_FD = 3;
constexpr int WATCH_CALLER_PIDFD = 4;

// Bytes the watcher's copy of the process must not keep.
struct Secret {
    void *data;
    std::size_t size;
};

// Starts the watcher for the exchange about to run. Call it while the
// process has one thread, before libusb starts. Returns the descriptor to
// keep in the exchange's Watcher (watch_process.h), or -1 when no watcher could be started: the
// exchange then runs as it would without one. The watcher's copy of the
// process wipes the secrets and the arguments.
int watcher_start(int argc, const char **argv, std::initializer_list<Secret> secrets);

// The notes, written to the watcher at fd. Best effort: a failed write
// changes nothing in the exchange, and a socket whose reader has gone
// raises no SIGPIPE. An fd of -1 writes nothing.
void note_taken(int fd, int bus, int address, int sysfs_dir);
void note_back(int fd);

#endif
