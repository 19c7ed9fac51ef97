// SPDX-License-Identifier: MIT
// Starting one exchange's watcher, quodlin-watch (watcher.cpp), and telling
// it of interface 0, and starting the library's other programs: the same
// for the tool and for a program that links the library. Such a program may have threads, so nothing runs in a copy
// of it but what leads to the exec. Not public.
#ifndef QUODLIN_WATCH_PROCESS_H
#define QUODLIN_WATCH_PROCESS_H

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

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

// Finds quodlin-exchange (exchange_program.cpp), as quodlin-watch is found
// without $QUODLIN_WATCH, in the same directory: once for the process, by
// a thread about to use libusb, so that a child forked while it does (the
// one that runs its exchanges there) has the path already.
void find_exchange_program();

// The path find_exchange_program found, "" for none: read, never made, so
// that a child forked while other threads of the caller's may have held
// the allocator's locks calls nothing that allocates.
const char *exchange_program();

// The arguments of a program to start, in memory of their own from mmap: a
// child forked from a caller with threads makes them with system calls
// alone, as the allocator's locks may be held there. Room for up to MAX
// arguments of `room` bytes in all, their ends included; each add is
// refused (false) once there is no room, or no memory was mapped.
class ProgramArgs {
public:
    static constexpr std::size_t MAX = 16;
    explicit ProgramArgs(std::size_t room);
    ProgramArgs(const ProgramArgs &) = delete;
    ProgramArgs &operator=(const ProgramArgs &) = delete;
    ~ProgramArgs();

    bool add(std::string_view text);
    // The bytes as hexadecimal digits.
    bool add_hex(const unsigned char *data, int len);
    bool add_number(long n);
    // Null-terminated, as execve takes them.
    char *const *argv() const { return argv_.data(); }

private:
    char *take(std::size_t len);
    void *map_ = nullptr;
    std::size_t size_ = 0;
    std::size_t used_ = 0;
    std::size_t argc_ = 0;
    std::array<char *, MAX + 1> argv_{};
};

// Starts argv[0] (an absolute path) with argv as its arguments, as the
// watcher is started: nobody's child of the caller's, in a session of its
// own with the stop signals ignored, the caller's environment as it is and
// its standard descriptors, a socket to the caller on WATCH_SOCKET_FD and
// the caller's pidfd on WATCH_CALLER_PIDFD (watch_protocol.h). Only system
// calls, nothing allocated. Returns the caller's end of the socket, or -1
// when the program could not be started.
int start_detached(char *const argv[]);

#endif
