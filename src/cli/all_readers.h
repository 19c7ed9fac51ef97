// SPDX-License-Identifier: MIT
// One command to every reader the selection picks, all at once (--all):
// a thread for each reader, each with its own turn at it, its own watcher
// and its lines after its name. The tool's alone: the library has no such
// call. Not public.
#ifndef QUODLIN_ALL_READERS_H
#define QUODLIN_ALL_READERS_H

#include <atomic>

struct ExchangeParams;

// Sends cmd (cmdlen bytes, at least one) to every device p's selector and
// criteria pick, in list order, through hidraw or over usbfs as p says,
// each exchange on a thread of its own with a copy of cmd. Says "Device
// not found: ..." when none matches. Returns 0 when every exchange succeeded; -1 after an output
// error, which stops them all; otherwise the result of the first reader,
// in list order, whose exchange failed. A stop request stops them all.
//
// With p.answers (--json, --records) each reader's exchange has answers of
// its own, and once every reader is back each one's records and end object
// are printed in list order, its status that of its exchange: 128 + the
// signal, when caught_signal is one, for an exchange it stopped, and its
// own for one that had ended before; when no reader's exchange ran, the
// run's one end, from p.answers, as without --all. With p.verbose it says
// the run's end in words ("exit N: ..."), the last of what it says: with
// p.answers among the messages of the end printed last, and what the run
// said before the readers' exchanges (that it waited) among the first's.
int send_to_all(const ExchangeParams &p, const unsigned char *cmd, int cmdlen, const std::atomic<int> &caught_signal);

#endif
