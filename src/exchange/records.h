// SPDX-License-Identifier: MIT
// --records: the reply reports before the end-of-reply report, kept as they
// are read and decoded as settings records once the reply is done. Not
// public.
#ifndef QUODLIN_RECORDS_H
#define QUODLIN_RECORDS_H

#include <cstddef>
#include <string_view>
#include <vector>

#include "exchange/exchange.h"

// The most reply bytes kept for decoding: a reader that never ends its reply
// must not fill the memory.
constexpr std::size_t RECORDS_KEPT_MAX = 65536;

// Said once, when a reply runs past RECORDS_KEPT_MAX.
extern const char RECORDS_PAST_LIMIT[];

struct KeptReply {
    std::vector<unsigned char> bytes;
    bool full = false; // past the limit: nothing more is kept
};

// Keeps a report that is not the end-of-reply report, up to the limit.
// Returns false for the report that finds the limit reached, the first one
// not kept: the caller says RECORDS_PAST_LIMIT then.
bool keep_report(KeptReply &kept, const unsigned char (&report)[REPORT_LEN]);

// Decodes what was kept and prints its records on stdout: printFid's lines
// (with named, each after the reader's name and a space), or with json one
// record object each, naming reader. A reply that holds no record prints
// nothing. Returns 0, or -1 having said on stderr that stdout could not be
// written.
int print_records(KeptReply &kept, bool json, std::string_view reader, bool named);

#endif
