// SPDX-License-Identifier: MIT
// One command to every reader the selection picks, all at once (--all):
// a thread for each reader, each with its own turn at it, its own watcher
// and its lines after its name. The tool's alone: the library has no such
// call. Not public.
#ifndef QUODLIN_ALL_READERS_H
#define QUODLIN_ALL_READERS_H

struct ExchangeState;

// Sends cmd (cmdlen bytes, at least one) to every device the selector and
// criteria of x's request pick, in list order, over its transport, each
// exchange on a thread of its own with a copy of cmd and a request of its
// own. Says "Device not found: ..." when none matches. Returns 0 when every
// exchange succeeded; -1 after an output error, which stops them all;
// otherwise the result of the first reader, in list order, whose exchange
// failed. A stop request stops them all.
//
// With --json or --records each reader's exchange has answers of its own,
// and once every reader is back each one's records and end object are
// printed in list order, its status that of its exchange: 128 + the signal
// the tool caught, for an exchange it stopped, and its own for one that had
// ended before; when no reader's exchange ran, the run's one end, from x,
// as without --all.
int send_to_all(ExchangeState &x, const unsigned char *cmd, int cmdlen);

#endif
