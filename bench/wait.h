// SPDX-License-Identifier: MIT
// Waiting for a child of a bench program, riding out signals.
#ifndef QUODLIN_BENCH_WAIT_H
#define QUODLIN_BENCH_WAIT_H

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

// The child's wait status; throws when waitpid fails.
inline int wait_for(pid_t pid)
{
    int wstatus = 0;
    pid_t w;
    do
        w = waitpid(pid, &wstatus, 0);
    while (w < 0 && errno == EINTR);
    if (w < 0)
        throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    return wstatus;
}

#endif
