// SPDX-License-Identifier: MIT
// quodlin-watch: the watcher of one exchange over usbfs, of the tool or of
// a program that links libquodlin, started by the exchange just before it
// takes interface 0 (watch_process.h), with its socket and its caller's
// pidfd in place. It reads the caller's notes (watch_protocol.h) until the
// exchange is over or the caller is gone, and if the caller died with
// interface 0 taken, gives the interface back to its driver. It has no use
// of its own.
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "exchange/watch_protocol.h"
#include "finding/sysfs.h"
#include "process/process.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long a claim of the dead caller may still hold the interface: the
// kernel drops it when the last reference to the caller's file goes, soon
// after the death, so the watcher looks often at first.
constexpr std::chrono::milliseconds RETRY_FOR{2000};
constexpr std::chrono::milliseconds RETRY_EVERY{10};
// A claim still there after that is held by another copy of the caller's
// usbfs file: a child it made without exec, with a raw clone or before it
// could close it. The watcher waits for as long as that copy lives, with
// no limit, looking every so often, and then asks for the driver.
constexpr std::chrono::milliseconds STILL_CLAIMED_EVERY{100};
constexpr int INTERFACE = 0;

// What the notes of the exchange have said so far.
struct Notes {
    std::string line; // the one being read
    bool taken = false;
    bool back = false;
    int bus = 0;
    int address = 0;
    // The device's sysfs directory, as it came with "taken", and what it
    // was then: the identity of the device that was taken. Being the
    // caller's file, it also holds the caller's turn at the reader until
    // the watcher ends, after its hand-back, unless the caller let the turn
    // go first.
    int sysfs_dir = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    // "taken BUS ADDRESS node": no sysfs directory. sysfs_dir is then the
    // caller's file of the usbfs node, and the identity is node, the
    // watcher's own file of it, opened as the note came.
    bool on_node = false;
    int node = -1;
};

// Keeps the directory that came with a note as the taken device's identity.
void keep_identity(Notes &notes, int fd)
{
    if (notes.sysfs_dir >= 0)
        close(notes.sysfs_dir);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        notes.sysfs_dir = -1;
        return;
    }
    notes.sysfs_dir = fd;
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
    std::error_code ec;
    const std::filesystem::path dir =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(notes.sysfs_dir), ec);
    struct stat now {};
    return !ec && stat(dir.c_str(), &now) == 0 && now.st_dev == notes.dev && now.st_ino == notes.ino;
}

// The driver holding interface 0 is usbfs: someone's claim, normally the
// dead caller's on its way out. Also true when no driver holds it at the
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

// Opens the usbfs node at the noted bus and address.
int open_node(const Notes &notes)
{
    return open(usbfs_node_path(notes.bus, notes.address).c_str(), O_RDWR | O_CLOEXEC);
}

// Asks the kernel to bind a driver to interface 0 again: what the caller's
// own hand-back would have done, and only ever to the device that was
// taken. EBUSY while usbfs still holds the interface of that device is the
// dead caller's claim not yet dropped, or kept by a copy of its file, and
// is waited for, however long it lasts; EBUSY with any other driver means
// the driver is back already.
void hand_back(const Notes &notes)
{
    if (!notes.on_node && !still_the_taken_device(notes))
        return;
    // The caller lets its turn go only once it has given the driver back
    // itself: a turn held by anyone else now is another run's, with the
    // reader in its hands. Otherwise the turn is the watcher's until it ends.
    if (flock(notes.sysfs_dir, LOCK_EX | LOCK_NB) != 0)
        return;
    // Without sysfs the file opened when the note came is the identity:
    // its calls fail once the device has gone.
    const int fd = notes.on_node ? notes.node : open_node(notes);
    if (fd < 0)
        return;
    // A device that went between the look and the open left its address
    // to another: the node opened may be that one's.
    if (!notes.on_node && !still_the_taken_device(notes)) {
        close(fd);
        return;
    }
    const auto often_until = Clock::now() + RETRY_FOR;
    for (;;) {
        usbdevfs_ioctl connect{};
        connect.ifno = INTERFACE;
        connect.ioctl_code = static_cast<int>(USBDEVFS_CONNECT);
        if (ioctl(fd, USBDEVFS_IOCTL, &connect) >= 0 || errno != EBUSY)
            break;
        // Without sysfs, the node's calls fail once the device has gone.
        if (!still_claimed(fd) || (!notes.on_node && !still_the_taken_device(notes)))
            break;
        std::this_thread::sleep_for(Clock::now() < often_until ? RETRY_EVERY : STILL_CLAIMED_EVERY);
    }
    close(fd);
}

// One whole line of the notes. A bus number or an address that the node's
// name cannot hold is no note at all.
void take_line(Notes &notes, const std::string &line)
{
    if (line == NOTE_BACK) {
        notes.back = true;
        return;
    }
    std::istringstream in(line);
    std::string word;
    int bus = -1;
    int address = -1;
    if (in >> word >> bus >> address && word == NOTE_TAKEN && bus >= 0 && bus <= 999 && address >= 0 &&
        address <= 999) {
        notes.bus = bus;
        notes.address = address;
        notes.taken = true;
        std::string more;
        if (in >> more && more == NOTE_NODE) {
            notes.on_node = true;
            // While the caller is about to take the interface, the device
            // at this address is surely the one it has.
            if (notes.node < 0)
                notes.node = open_node(notes);
        }
    }
}

// Adds what was read to the notes, line by line.
void take_bytes(Notes &notes, std::string_view data)
{
    for (const char c : data) {
        if (c != '\n') {
            // Longer than any note: a line of no use, left to its end.
            if (notes.line.size() < 64)
                notes.line += c;
            continue;
        }
        take_line(notes, notes.line);
        notes.line.clear();
    }
}

// Reads what the notes have written so far and adds it to them, keeping a
// directory that came with them. Returns what recvmsg returns.
ssize_t receive(int sock, int flags, Notes &notes)
{
    std::array<char, 64> buf{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = recvmsg(sock, &msg, flags | MSG_CMSG_CLOEXEC);
    if (n < 0)
        return n;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int)))
            continue;
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        keep_identity(notes, fd);
    }
    take_bytes(notes, std::string_view(buf.data(), static_cast<std::size_t>(n)));
    return n;
}

// Reads the notes until the exchange is over or the caller is gone.
// Returns whether interface 0 was left taken.
bool left_taken(int sock, int pidfd, Notes &notes)
{
    std::array<pollfd, 2> pfd{{{sock, POLLIN, 0}, {pidfd, POLLIN, 0}}};
    for (;;) {
        if (poll(pfd.data(), pfd.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (pfd[1].revents != 0) {
            // The caller is gone and its files with it: what it wrote is
            // all there will be.
            while (pfd[0].fd >= 0 && receive(sock, MSG_DONTWAIT, notes) > 0) {
            }
            return notes.taken && !notes.back;
        }
        if (pfd[0].revents != 0) {
            const ssize_t n = receive(sock, 0, notes);
            if (n > 0) {
                if (notes.back)
                    return false;
            } else if (n == 0) {
                // Closed before anything was taken: nothing to watch. Closed
                // after, without "back": the caller is gone, or its program
                // was replaced by an exec from another thread, which ended
                // the exchange and closed its files, the claim's among them,
                // while the process lives on and will never hand the
                // interface back.
                return notes.taken && !notes.back;
            } else if (errno != EINTR) {
                if (!notes.taken)
                    return false;
                pfd[0].fd = -1;
            }
        }
    }
}

} // namespace

int main()
{
    if (fcntl(WATCH_SOCKET_FD, F_GETFD) < 0 || fcntl(WATCH_CALLER_PIDFD, F_GETFD) < 0) {
        std::fputs("quodlin-watch: started by libquodlin only\n", stderr);
        return 2;
    }
    // A stop signal sent to the caller's process group or session must not
    // end the watcher: it has to outlast the caller to do its work.
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    for (int sig : STOP_SIGNALS)
        sigaction(sig, &ign, nullptr);
    // It was started with every signal blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // It holds no directory of the caller's busy, and keeps nothing of the
    // caller's that came across the exec: above all not the caller's usbfs
    // file, had it been left open, as a copy of it would keep the claim
    // alive after the caller is gone.
    if (chdir("/") != 0)
        return 1;
    close_range(WATCH_CALLER_PIDFD + 1, ~0U, 0);
    // It prints nothing, and holding the caller's stdout open would keep
    // the program reading it waiting.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int std_fd = 0; null >= 0 && std_fd < 3; ++std_fd)
        if (null != std_fd)
            dup2(null, std_fd);
    if (null > 2)
        close(null);

    Notes notes;
    // Only now, with the caller gone, does the watcher open the device.
    if (left_taken(WATCH_SOCKET_FD, WATCH_CALLER_PIDFD, notes))
        hand_back(notes);
    return 0;
}
