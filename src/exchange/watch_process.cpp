// SPDX-License-Identifier: MIT
#include "exchange/watch_process.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>

#include "process/process.h"
#include "exchange/watch_protocol.h"
#include "finding/sysfs.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

// Where a program that carries the library's code itself finds the
// library's directory from its own: the install's path from its bindir to
// its libdir (absolute when the libdir is). Unset in the shared library,
// which finds its directory from its own file.
#ifdef QUODLIN_BIN_TO_LIB
constexpr const char *BIN_TO_LIB = QUODLIN_BIN_TO_LIB;
#else
constexpr const char *BIN_TO_LIB = nullptr;
#endif

// Any object of the code's own: the file mapped where it lies is the
// library's.
const char CODE_ANCHOR = 0;

// The file the process has mapped at address, as /proc/self/maps names it:
// an absolute path, whatever the working directory was when it was loaded
// or is now. "" when the map does not say.
std::string mapped_file(const void *address)
{
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    // Not through ifstream, which has no close-on-exec.
    std::istringstream maps(whole_file("/proc/self/maps"));
    std::string line;
    while (std::getline(maps, line)) {
        // START-END PERMS OFFSET DEVICE INODE PATH
        std::istringstream in(line);
        std::uintptr_t lo = 0;
        std::uintptr_t hi = 0;
        char dash = 0;
        std::string perms, offset, device, inode, path;
        if (!(in >> std::hex >> lo >> dash >> hi >> perms >> offset >> device >> inode) || at < lo || at >= hi)
            continue;
        std::getline(in >> std::ws, path);
        return path;
    }
    return "";
}

// The directory of an absolute file name ("" for none). A file replaced
// since it was mapped or started is named with " (deleted)" after it,
// which the directory does not have.
fs::path directory_of(const fs::path &file) { return file.is_absolute() ? file.parent_path() : fs::path(); }

bool runnable(const fs::path &p) { return !p.empty() && access(p.c_str(), X_OK) == 0; }

} // namespace

namespace {

// The library's program of that name, as watch_program says.
std::string library_program(const char *name)
{
    const std::string file = std::string(QUODLIN_WATCH_DIR "/") + name;
    if (BIN_TO_LIB == nullptr) {
        const fs::path lib = directory_of(mapped_file(&CODE_ANCHOR));
        return !lib.empty() && runnable(lib / file) ? (lib / file).string() : "";
    }
    std::error_code ec;
    const fs::path bin = directory_of(fs::read_symlink("/proc/self/exe", ec));
    if (ec || bin.empty())
        return "";
    // As installed, then as the build tree has it.
    const std::array<fs::path, 2> places{(bin / BIN_TO_LIB / file).lexically_normal(), bin / file};
    const auto *found = std::find_if(places.begin(), places.end(), runnable);
    return found != places.end() ? found->string() : "";
}

} // namespace

std::string watch_program()
{
    // secure_getenv: a set-user-ID or set-group-ID program never runs a
    // watcher its user names.
    const char *named = secure_getenv("QUODLIN_WATCH");
    if (named != nullptr && *named != '\0')
        return runnable(named) ? named : "";
    return library_program("quodlin-watch");
}

namespace {

// Where find_exchange_program found quodlin-exchange: written once, before
// any thread of the process may have libusb in use, and only read after.
std::array<char, PATH_MAX> exchange_path{};

void find_exchange_path()
{
    const std::string found = library_program("quodlin-exchange");
    if (found.size() < exchange_path.size())
        found.copy(exchange_path.data(), found.size());
}

} // namespace

void find_exchange_program()
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, find_exchange_path);
}

const char *exchange_program() { return exchange_path.data(); }

ProgramArgs::ProgramArgs(std::size_t room)
{
    void *m = mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room > 0 && m != MAP_FAILED) {
        map_ = m;
        size_ = room;
    }
}

ProgramArgs::~ProgramArgs()
{
    if (map_ != nullptr)
        munmap(map_, size_);
}

char *ProgramArgs::take(std::size_t len)
{
    if (map_ == nullptr || argc_ == MAX || len >= size_ - used_)
        return nullptr;
    char *at = static_cast<char *>(map_) + used_;
    used_ += len + 1;
    at[len] = '\0';
    argv_[argc_++] = at;
    return at;
}

bool ProgramArgs::add(std::string_view text)
{
    char *at = take(text.size());
    if (at != nullptr)
        text.copy(at, text.size());
    return at != nullptr;
}

bool ProgramArgs::add_hex(const unsigned char *data, int len)
{
    static constexpr std::string_view DIGITS = "0123456789abcdef";
    char *at = take(2 * static_cast<std::size_t>(len));
    for (int i = 0; at != nullptr && i < len; ++i) {
        *at++ = DIGITS[data[i] >> 4];
        *at++ = DIGITS[data[i] & 0xf];
    }
    return at != nullptr;
}

bool ProgramArgs::add_number(long n)
{
    std::array<char, 24> text{};
    const int len = std::snprintf(text.data(), text.size(), "%ld", n);
    return len > 0 && add(std::string_view(text.data(), static_cast<std::size_t>(len)));
}

namespace {

// In the child, between clone3 and the exec: only system calls, as another
// thread of the caller may have held any lock at the clone. The socket and
// the caller's pidfd go to where the program expects them; everything else
// the caller has is closed by the exec or by the program.
[[noreturn]] void exec_detached(char *const argv[], int sock, int caller)
{
    const int s = fcntl(sock, F_DUPFD_CLOEXEC, WATCH_CALLER_PIDFD + 1);
    const int c = fcntl(caller, F_DUPFD_CLOEXEC, WATCH_CALLER_PIDFD + 1);
    if (s < 0 || c < 0 || dup2(s, WATCH_SOCKET_FD) < 0 || dup2(c, WATCH_CALLER_PIDFD) < 0)
        _exit(127);
    // A stop signal sent to the caller's process group or session must not
    // end the watcher; an ignored signal stays ignored across the exec.
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    for (int sig : STOP_SIGNALS)
        sigaction(sig, &ign, nullptr);
    if (setsid() < 0)
        _exit(127);
    execve(argv[0], argv, environ);
    _exit(127);
}

} // namespace

int start_detached(char *const argv[])
{
    if (argv[0] == nullptr || argv[0][0] == '\0')
        return -1;
    const int caller = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    if (caller < 0)
        return -1;
    std::array<int, 2> sv{};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv.data()) != 0) {
        close(caller);
        return -1;
    }
    // No handler of the caller's may run in the children: every signal
    // waits until the exec has reset them, and the program takes what it
    // wants.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int middle = -1;
    clone_args cargs{};
    cargs.flags = CLONE_PIDFD;
    cargs.pidfd = reinterpret_cast<std::uintptr_t>(&middle);
    cargs.exit_signal = 0;
    const long pid = syscall(SYS_clone3, &cargs, sizeof cargs);
    if (pid == 0) {
        // An exec makes any process a plain child again (its exit signal
        // SIGCHLD), so the program is the child of a middle process that
        // never execs and ends at once: the program is then nobody's child
        // of the caller's, and the middle process is waited for below.
        clone_args plain{};
        plain.exit_signal = SIGCHLD;
        const long started = syscall(SYS_clone3, &plain, sizeof plain);
        if (started == 0)
            exec_detached(argv, sv[1], caller);
        _exit(started < 0 ? 1 : 0);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(sv[1]);
    close(caller);
    bool started = false;
    if (pid > 0) {
        siginfo_t info{};
        int r;
        while ((r = waitid(P_PIDFD, static_cast<id_t>(middle), &info, WEXITED | __WALL)) < 0 && errno == EINTR) {
        }
        started = r == 0 && info.si_code == CLD_EXITED && info.si_status == 0;
        close(middle);
    }
    if (!started) {
        close(sv[0]);
        return -1;
    }
    return sv[0];
}

namespace {

void start(Watcher &w)
{
    std::string path = watch_program();
    const std::array<char *, 2> argv{path.data(), nullptr};
    if (!path.empty())
        w.sock = start_detached(argv.data());
}

// One line to the watcher, with a descriptor for it when pass is one.
void note(int sock, std::string_view line, int pass = -1)
{
    if (sock < 0)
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
        const ssize_t n = sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        // The descriptor went with the first bytes.
        pass = -1;
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

void watcher_taken(Watcher *w, int bus, int address, int sysfs_dir, bool on_node)
{
    if (w == nullptr)
        return;
    if (w->sock < 0)
        start(*w);
    note(w->sock,
         std::string(NOTE_TAKEN) + ' ' + std::to_string(bus) + ' ' + std::to_string(address) +
             (on_node ? ' ' + std::string(NOTE_NODE) : std::string()) + '\n',
         sysfs_dir);
}

void watcher_back(Watcher *w)
{
    if (w != nullptr)
        note(w->sock, std::string(NOTE_BACK) + '\n');
}

Watcher::~Watcher()
{
    // Told "back", or nothing: either way the watcher ends once its socket
    // closes, on its own.
    if (sock >= 0)
        close(sock);
}
