// SPDX-License-Identifier: MIT
// What the tool asks of an exchange for --json and --records: the reports
// as JSON objects, or kept as they are read and decoded as settings records
// once the reply is done, and the end object. The library's callers ask
// none of it. Not public.
#ifndef QUODLIN_ANSWERS_H
#define QUODLIN_ANSWERS_H

#include <cstddef>

#include "exchange/request.h"
#include "output/output.h"

// The most reply bytes kept for decoding: a reader that never ends its reply
// must not fill the memory.
constexpr std::size_t RECORDS_KEPT_MAX = 65536;

// Said once, when a reply runs past RECORDS_KEPT_MAX.
extern const char RECORDS_PAST_LIMIT[];

// One report read by the exchange x, where its request wants it: kept for
// records (the end-of-reply report is not), or printed as a report object
// or as a reply line on line. Returns as reply_put does.
int answer_report(ExchangeState &x, ReplyLine &line, const unsigned char (&report)[REPORT_LEN]);

// After the exchange, once the device is handed back: prints the records
// of what was kept (printFid's lines, with a reader's name each after that
// name and a space, or with --json one record object each), then with
// --json the end object, its status the exit status the run ends with (128
// + signal when a signal is to end it). Returns result, or -1 after an
// output error (said on stderr).
int finish_answers(ExchangeState &x, int result, int signal);

#endif
