// SPDX-License-Identifier: MIT
// The signals the tool takes as a request to stop: those a shell, a
// terminal (Ctrl-C, Ctrl-\), `timeout -s`, a timer or a job's CPU and file
// size limits send to end a program, as opposed to the faults of its own
// (SIGSEGV, SIGABRT and the like). main turns them into a clean stop, and
// the watcher ignores them, as it must outlast each of them to do its work.
// SIGURG, ignored by default, is the tool's own wake-up (all_readers.cpp).
// Not public.
#ifndef QUODLIN_STOP_SIGNALS_H
#define QUODLIN_STOP_SIGNALS_H

#include <csignal>

constexpr int STOP_SIGNALS[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGPIPE, SIGQUIT, SIGALRM, SIGUSR1,
                                SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR};

#endif
