// SPDX-License-Identifier: MIT
// The signals the tool takes as a request to stop. A shell, `timeout` or a
// terminal sends them to the tool's whole process group: main turns them
// into a clean stop, and the watcher ignores them, as it must outlast each
// of them to do its work. Not public.
#ifndef QUODLIN_STOP_SIGNALS_H
#define QUODLIN_STOP_SIGNALS_H

#include <csignal>

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

#endif
