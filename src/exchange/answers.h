// SPDX-License-Identifier: MIT
// What the tool asks of an exchange for --json and --records: the reports
// as JSON objects, or kept to be decoded as settings records, and what the
// end object needs (the reader's name, every message said). The library's
// callers ask none of it. Not public.
#ifndef QUODLIN_ANSWERS_H
#define QUODLIN_ANSWERS_H

#include <string>
#include <vector>

#include "exchange/records.h"

struct InFlight;

struct ExchangeAnswers {
    bool json = false;                 // report objects in place of reply lines, and an end object
    bool records = false;              // the reports kept and decoded, not printed
    bool named = false;                // each record line begins with the reader's name (--all)
    std::string reader;                // the reader's name, once one was found
    std::vector<std::string> messages; // each message the exchange said, as written
    KeptReply kept;
    bool output_failed = false; // stdout took a line no more: nothing more is tried
};

// One report read by the exchange in flight, where its answers want it:
// kept for records (the end-of-reply report is not), or printed as a
// report object or as a reply line. Returns as reply_put does.
int answer_report(InFlight &run, const unsigned char (&report)[REPORT_LEN]);

// After the exchange, once the device is handed back: prints the records
// of what was kept, then with json the end object, its status the exit
// status the run ends with (128 + signal when a signal is to end it).
// Returns result, or -1 after an output error (said on stderr).
int finish_answers(ExchangeAnswers &a, int result, int signal);

#endif
