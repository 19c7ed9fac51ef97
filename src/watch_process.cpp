// SPDX-License-Identifier: MIT
#include "watch_process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "stop_signals.h"
#include "watcher.h"

extern char **environ;

namespace {

// Any object of the library's own: where it was loaded from says where the
// library is.
const char LIBRARY_ANCHOR = 0;

// Where quodlin-watch is. secure_getenv: a set-user-ID or set-group-ID
// program that links the library never runs a watcher its user names.
// Returns false when the name does not fit.
bool watcher_path(std::array<char, PATH_MAX> &path)
{
    const char *named = secure_getenv("QUODLIN_WATCH");
    int n = -1;
    if (named != nullptr && *named != '\0') {
        n = std::snprintf(path.data(), path.size(), "%s", named);
    } else {
        Dl_info info{};
        if (dladdr(&LIBRARY_ANCHOR, &info) == 0 || info.dli_fname == nullptr)
            return false;
        const std::string_view lib(info.dli_fname);
        const std::size_t slash = lib.rfind('/');
        const std::string_view dir = slash == std::string_view::npos ? std::string_view(".") : lib.substr(0, slash);
        n = std::snprintf(path.data(), path.size(), "%.*s/%s/quodlin-watch", static_cast<int>(dir.size()), dir.data(),
                          QUODLIN_WATCH_DIR);
    }
    return n > 0 && static_cast<std::size_t>(n) < path.size();
}

// In the child, between clone3 and the exec: only system calls, as another
// thread of the caller may have held any lock at the clone. The socket and
// the caller's pidfd go to where quodlin-watch expects them; everything
// else the caller has is closed by the exec or by the watcher.
[[noreturn]] void exec_watcher(char *const argv[], int sock, int caller)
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

void start(Watcher &w)
{
    std::array<char, PATH_MAX> path{};
    if (!watcher_path(path) || access(path.data(), X_OK) != 0)
        return;
    const int caller = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    if (caller < 0)
        return;
    std::array<int, 2> sv{};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv.data()) != 0) {
        close(caller);
        return;
    }
    char *const argv[] = {path.data(), nullptr};

    // No handler of the caller's may run in the children: every signal
    // waits until the exec has reset them, and quodlin-watch takes what it
    // wants.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int middle = -1;
    clone_args args{};
    args.flags = CLONE_PIDFD;
    args.pidfd = reinterpret_cast<std::uintptr_t>(&middle);
    args.exit_signal = 0;
    const long pid = syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) {
        // An exec makes any process a plain child again (its exit signal
        // SIGCHLD), so the watcher is the child of a middle process that
        // never execs and ends at once: the watcher is then nobody's child
        // of the caller's, and the middle process is waited for below.
        clone_args plain{};
        plain.exit_signal = SIGCHLD;
        const long watcher = syscall(SYS_clone3, &plain, sizeof plain);
        if (watcher == 0)
            exec_watcher(argv, sv[1], caller);
        _exit(watcher < 0 ? 1 : 0);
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
        return;
    }
    w.sock = sv[0];
}

} // namespace

void watcher_taken(Watcher *w, int bus, int address, int sysfs_dir)
{
    if (w == nullptr)
        return;
    if (w->sock < 0 && w->start_on_taken)
        start(*w);
    note_taken(w->sock, bus, address, sysfs_dir);
}

void watcher_back(Watcher *w)
{
    if (w != nullptr)
        note_back(w->sock);
}

Watcher::~Watcher()
{
    // Told "back", or nothing: either way the watcher ends once its socket
    // closes, on its own.
    if (sock >= 0)
        close(sock);
}
