// SPDX-License-Identifier: MIT
// A small process that outlives the tool while interface 0 is taken from
// its kernel driver, and hands the interface back if the tool dies first
// (SIGKILL, a crash, the second stop signal).
#ifndef QUODLIN_WATCHER_H
#define QUODLIN_WATCHER_H

#include <csignal>

#include "options.h"

// The signals the tool takes as a request to stop. A shell, `timeout` or a
// terminal sends them to the tool's whole process group, and the watcher
// must outlast each of them to do its work.
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Starts the watcher for the exchange req is about to run. Call it while the
// process has one thread, before libusb starts. Returns the descriptor to
// pass to dev_send_cmd_noting, or -1 when no watcher could be started: the
// exchange then runs as it would without one. The watcher's copy of the
// process keeps neither the command nor the arguments.
int watcher_start(int argc, const char **argv, Request &req);

// Tells the watcher the exchange is over (if its note has not already) and
// lets it go.
void watcher_stop(int fd);

#endif
