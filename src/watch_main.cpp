// SPDX-License-Identifier: MIT
// quodlin-watch: the watcher of one exchange of a program that links
// libquodlin, started by the library with its socket and its caller's pidfd
// in place. It has no use of its own.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "stop_signals.h"
#include "watcher.h"

int main()
{
    if (fcntl(WATCH_SOCKET_FD, F_GETFD) < 0 || fcntl(WATCH_CALLER_PIDFD, F_GETFD) < 0) {
        std::fputs("quodlin-watch: started by libquodlin only\n", stderr);
        return 2;
    }
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    for (int sig : STOP_SIGNALS)
        sigaction(sig, &ign, nullptr);
    // The library started it with every signal blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    watch(WATCH_SOCKET_FD, WATCH_CALLER_PIDFD);
}
