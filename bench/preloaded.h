// SPDX-License-Identifier: MIT
// Starting a benchmarked program against the simulated bus: under umockdev's
// preload (QUODLIN_BENCH_LD_PRELOAD, from the build), with the stop signals at
// their defaults.
#ifndef QUODLIN_BENCH_PRELOADED_H
#define QUODLIN_BENCH_PRELOADED_H

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "umockdev_testbed.h"

// Starts argv with /dev/null for stdin and out for stdout, serving bus.
// in_child, when not null, runs in the child first (only async-signal-safe
// calls); its false ends the child with status 126.
inline pid_t start_preloaded(const model::UmockdevBus &bus, const std::vector<std::string> &argv, int out,
                             bool (*in_child)(const void *ctx) = nullptr, const void *ctx = nullptr)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0)
            _exit(126);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
            signal(sig, SIG_DFL);
        if (in_child != nullptr && !in_child(ctx))
            _exit(126);
        setenv("UMOCKDEV_DIR", bus.root_dir().c_str(), 1);
        setenv("LD_PRELOAD", QUODLIN_BENCH_LD_PRELOAD, 1);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

#endif
