// SPDX-License-Identifier: MIT
#include "watcher.h"

#include "stop_signals.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

// The watcher is a copy of the tool made by fork, or quodlin-watch started
// by the library. Everything watch() runs is a plain system call or a
// string function that is safe after a fork whatever the tool's state: no
// stdio, no allocation, no libusb.

namespace {

// How long a claim of the dead tool may still hold the interface: the
// kernel drops it when the last reference to the tool's file goes.
constexpr long RETRY_FOR_NS = 2000L * 1000 * 1000;
constexpr long RETRY_STEP_NS = 10L * 1000 * 1000;
constexpr int INTERFACE = 0;

long now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L * 1000 * 1000 + ts.tv_nsec;
}

void pause_ns(long ns)
{
    timespec ts{0, ns};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The driver holding interface 0 is usbfs: someone's claim, normally the
// dead tool's on its way out. Also true when no driver holds it at the
// moment, since the claim was just dropped and the next CONNECT can bind.
bool still_claimed(int fd)
{
    usbdevfs_getdriver gd{};
    gd.interface = INTERFACE;
    if (ioctl(fd, USBDEVFS_GETDRIVER, &gd) != 0)
        return errno == ENODATA;
    gd.driver[USBDEVFS_MAXDRIVERNAME] = '\0';
    return std::strcmp(gd.driver, "usbfs") == 0;
}

// "/dev/bus/usb/BBB/DDD" for a bus number and address of up to 3 digits.
void put3(char *at, int n)
{
    at[0] = static_cast<char>('0' + n / 100 % 10);
    at[1] = static_cast<char>('0' + n / 10 % 10);
    at[2] = static_cast<char>('0' + n % 10);
}

// Writes n in decimal at `at`, then a NUL.
void put_decimal(char *at, int n)
{
    std::array<char, 12> digits{};
    std::size_t k = 0;
    do {
        digits[k++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0 && k < digits.size());
    while (k > 0)
        *at++ = digits[--k];
    *at = '\0';
}

// What the notes of the exchange have said so far.
struct Notes {
    std::array<char, 64> line{};
    std::size_t len = 0;
    bool taken = false;
    bool back = false;
    int bus = 0;
    int address = 0;
    // The device's sysfs directory, as it came with "taken", and what it
    // was then: the identity of the device that was taken. Being the run's
    // file, it also holds the run's turn at the reader until the watcher
    // ends, after its hand-back, unless the run let the turn go first.
    int sysfs_dir = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Keeps the directory that came with a note as the taken device's identity.
void keep_identity(Notes &notes, int fd)
{
    if (notes.sysfs_dir >= 0)
        close(notes.sysfs_dir);
    struct stat st {};
    notes.sysfs_dir = fstat(fd, &st) == 0 ? fd : -1;
    if (notes.sysfs_dir < 0) {
        close(fd);
        return;
    }
    notes.dev = st.st_dev;
    notes.ino = st.st_ino;
}

// Whether the device at the noted address is still the one that was taken:
// sysfs shows, where its directory was, the directory held since then. A
// device enumerated at that address since has a directory of its own (and
// while one is held, no other can have its inode), and a device that is
// gone has none. Without an identity nothing is known, so nothing is done.
bool still_the_taken_device(const Notes &notes)
{
    if (notes.sysfs_dir < 0)
        return false;
    std::array<char, 32> link{"/proc/self/fd/"};
    put_decimal(link.data() + 14, notes.sysfs_dir);
    std::array<char, 4096> path{};
    const ssize_t n = readlink(link.data(), path.data(), path.size() - 1);
    if (n <= 0)
        return false;
    path[static_cast<std::size_t>(n)] = '\0';
    struct stat now {};
    return stat(path.data(), &now) == 0 && now.st_dev == notes.dev && now.st_ino == notes.ino;
}

// Asks the kernel to bind a driver to interface 0 again: what the tool's
// own hand-back would have done, and only ever to the device that was
// taken. EBUSY while usbfs still holds the interface is the dead tool's
// claim not yet dropped, and worth waiting for; EBUSY with any other
// driver means the driver is back already.
void hand_back(const Notes &notes)
{
    if (!still_the_taken_device(notes))
        return;
    // The run lets its turn go only once it has given the driver back
    // itself: a turn held by anyone else now is another run's, with the
    // reader in its hands. Otherwise the turn is the watcher's until it ends.
    if (flock(notes.sysfs_dir, LOCK_EX | LOCK_NB) != 0)
        return;
    std::array<char, 21> path{"/dev/bus/usb/BBB/DDD"};
    put3(path.data() + 13, notes.bus);
    put3(path.data() + 17, notes.address);
    const int fd = open(path.data(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    // A device that went between the look and the open left its address
    // to another: the node opened may be that one's.
    if (!still_the_taken_device(notes)) {
        close(fd);
        return;
    }
    const long until = now_ns() + RETRY_FOR_NS;
    for (;;) {
        usbdevfs_ioctl connect{};
        connect.ifno = INTERFACE;
        connect.ioctl_code = static_cast<int>(USBDEVFS_CONNECT);
        if (ioctl(fd, USBDEVFS_IOCTL, &connect) >= 0 || errno != EBUSY)
            break;
        if (!still_claimed(fd) || now_ns() >= until)
            break;
        pause_ns(RETRY_STEP_NS);
    }
    close(fd);
}

// Reads a decimal number at p, moving p past it.
int number(const char *&p)
{
    int n = 0;
    while (*p >= '0' && *p <= '9' && n < 10000)
        n = n * 10 + (*p++ - '0');
    return n;
}

void take_line(Notes &notes)
{
    const std::string_view line(notes.line.data());
    if (line.size() > NOTE_TAKEN.size() && line.substr(0, NOTE_TAKEN.size()) == NOTE_TAKEN &&
        line[NOTE_TAKEN.size()] == ' ') {
        const char *p = notes.line.data() + NOTE_TAKEN.size() + 1;
        notes.bus = number(p);
        if (*p == ' ')
            ++p;
        notes.address = number(p);
        notes.taken = true;
    } else if (line == NOTE_BACK) {
        notes.back = true;
    }
}

// Adds what was read to the notes, line by line.
void take_bytes(Notes &notes, const char *data, ssize_t n)
{
    for (ssize_t i = 0; i < n; ++i) {
        if (data[i] == '\n') {
            notes.line[notes.len] = '\0';
            take_line(notes);
            notes.len = 0;
        } else if (notes.len + 1 < notes.line.size()) {
            notes.line[notes.len++] = data[i];
        }
    }
}

// Reads what the notes have written so far into buf, keeping a directory
// that came with them. Returns what recvmsg returns.
ssize_t receive(int sock, std::array<char, 64> &buf, int flags, Notes &notes)
{
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = recvmsg(sock, &msg, flags | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == ENOTSOCK)
        return read(sock, buf.data(), buf.size());
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); n >= 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int)))
            continue;
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        keep_identity(notes, fd);
    }
    return n;
}

// Reads the notes until the exchange is over or the tool is gone. Returns
// whether interface 0 was left taken.
bool left_taken(int sock, int pidfd, Notes &notes)
{
    std::array<char, 64> buf{};
    std::array<pollfd, 2> pfd{{{sock, POLLIN, 0}, {pidfd, POLLIN, 0}}};
    for (;;) {
        if (poll(pfd.data(), pfd.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (pfd[1].revents != 0) {
            // The tool is gone and its files with it: what it wrote is all
            // there will be.
            ssize_t n;
            while (pfd[0].fd >= 0 && (n = receive(sock, buf, MSG_DONTWAIT, notes)) > 0)
                take_bytes(notes, buf.data(), n);
            return notes.taken && !notes.back;
        }
        if (pfd[0].revents != 0) {
            const ssize_t n = receive(sock, buf, 0, notes);
            if (n > 0) {
                take_bytes(notes, buf.data(), n);
                if (notes.back)
                    return false;
            } else if (n == 0 || errno != EINTR) {
                // Closed before anything was taken: nothing to watch. Closed
                // after: only the tool's end tells whether it was a death.
                if (!notes.taken)
                    return false;
                pfd[0].fd = -1;
            }
        }
    }
}

// A descriptor at 3 or above, so that the standard three can be pointed at
// /dev/null without losing it.
int above_std(int fd) { return fd > 2 ? fd : fcntl(fd, F_DUPFD_CLOEXEC, 3); }

void close_all_but(int a, int b)
{
    const unsigned lo = static_cast<unsigned>(a < b ? a : b);
    const unsigned hi = static_cast<unsigned>(a < b ? b : a);
    if (lo > 3)
        close_range(3, lo - 1, 0);
    if (hi > lo + 1)
        close_range(lo + 1, hi - 1, 0);
    close_range(hi + 1, ~0U, 0);
}

} // namespace

void watch(int sock, int pidfd)
{
    sock = above_std(sock);
    pidfd = above_std(pidfd);
    if (sock < 0 || pidfd < 0)
        _exit(1);
    // It holds no directory of the tool's busy.
    if (chdir("/") != 0)
        _exit(1);
    // Above all the tool's usbfs file, had one been open: a copy of it would
    // keep the claim alive after the tool is gone. They go first, so that
    // what the watcher opens itself is closed only through close().
    close_all_but(sock, pidfd);
    // It prints nothing, and holding the tool's stdout open would keep the
    // program reading it waiting.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int std_fd = 0; null >= 0 && std_fd < 3; ++std_fd)
        if (null != std_fd)
            dup2(null, std_fd);
    if (null > 2)
        close(null);
    Notes notes;
    // Only now, with the tool gone, does the watcher open the device.
    if (left_taken(sock, pidfd, notes))
        hand_back(notes);
    _exit(0);
}

namespace {

void forget(std::initializer_list<Secret> secrets, int argc, const char **argv)
{
    for (const Secret &s : secrets)
        explicit_bzero(s.data, s.size);
    // The arguments as /proc shows them: the name stays, the command goes.
    for (int i = 1; i < argc; ++i)
        explicit_bzero(const_cast<char *>(argv[i]), std::strlen(argv[i]));
}

// One line to the watcher, with a descriptor for it when pass is one.
// Best effort: the exchange goes on the same whether or not anyone reads it.
void note(int fd, std::string_view line, int pass = -1)
{
    if (fd < 0)
        return;
    while (!line.empty()) {
        iovec iov{const_cast<char *>(line.data()), line.size()};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (pass >= 0) {
            msg.msg_control = control.data();
            msg.msg_controllen = control.size();
            cmsghdr *c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &pass, sizeof pass);
        }
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = write(fd, line.data(), line.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        // The descriptor went with the first bytes.
        pass = -1;
        line.remove_prefix(static_cast<size_t>(n));
    }
}

} // namespace

void note_taken(int fd, int bus, int address, int sysfs_dir)
{
    if (fd < 0)
        return;
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%.*s %d %d\n", static_cast<int>(NOTE_TAKEN.size()),
                                NOTE_TAKEN.data(), bus, address);
    note(fd, std::string_view(line, static_cast<size_t>(n)), sysfs_dir);
}

void note_back(int fd)
{
    if (fd < 0)
        return;
    char line[16];
    const int n = std::snprintf(line, sizeof line, "%.*s\n", static_cast<int>(NOTE_BACK.size()), NOTE_BACK.data());
    note(fd, std::string_view(line, static_cast<size_t>(n)));
}

int watcher_start(int argc, const char **argv, std::initializer_list<Secret> secrets)
{
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    if (pidfd < 0)
        return -1;
    std::array<int, 2> sv{};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv.data()) != 0) {
        close(pidfd);
        return -1;
    }

    // A stop signal meant for the tool must not end the copy before it
    // ignores such signals and leaves the tool's session.
    sigset_t stops, old;
    sigemptyset(&stops);
    for (int sig : STOP_SIGNALS)
        sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, &old);

    const pid_t first = fork();
    if (first == 0) {
        struct sigaction ign = {};
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        for (int sig : STOP_SIGNALS)
            sigaction(sig, &ign, nullptr);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        close(sv[0]);
        forget(secrets, argc, argv);
        // Out of the tool's session and its process group, then out of its
        // children: the middle process ends at once, so the tool can reap
        // it and nothing is left for anyone to wait for.
        if (setsid() < 0)
            _exit(1);
        const pid_t second = fork();
        if (second != 0)
            _exit(second < 0 ? 1 : 0);
        watch(sv[1], pidfd);
    }
    close(sv[1]);
    close(pidfd);
    int status = 0;
    bool started = false;
    if (first > 0) {
        pid_t r;
        while ((r = waitpid(first, &status, 0)) < 0 && errno == EINTR) {
        }
        // A SIGCHLD ignored by whoever started the tool reaps it for us,
        // and leaves no status to read.
        started = r < 0 ? errno == ECHILD : WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (!started) {
        close(sv[0]);
        return -1;
    }
    return sv[0];
}
