// SPDX-License-Identifier: MIT
#include "exchange/answers.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "decoders/settings.h"
#include "exchange/transport.h"
#include "exchange/messages.h"
#include "output/json_objects.h"
#include "text/hex.h"

const char RECORDS_PAST_LIMIT[] = "Reply longer than 65536 bytes: records are decoded from its first 65536 only\n";

namespace {

// A decoded list, freed record by record as its holder must.
struct RecordList {
    FLOCK *head = nullptr;
    RecordList() = default;
    RecordList(const RecordList &) = delete;
    RecordList &operator=(const RecordList &) = delete;
    ~RecordList()
    {
        while (head != nullptr) {
            FLOCK *next = head->next;
            flock_delete(head);
            head = next;
        }
    }
};

// A record line as flock_print prints it ("FID_xx=", the value in hex,
// " // " and the value as text), after the reader's name and a space when
// one is given.
std::string record_line(std::string_view reader, int id, const unsigned char *value, int len)
{
    const std::size_t n = len > 0 ? static_cast<std::size_t>(len) : 0;
    std::string line;
    line.reserve(reader.size() + 1 + 7 + 4 * n + 5);
    if (!reader.empty()) {
        line += reader;
        line += ' ';
    }
    char head[8];
    std::snprintf(head, sizeof head, "FID_%02x=", static_cast<unsigned>(id) & 0xffU);
    line += head;
    const std::size_t at = line.size();
    line.resize(at + 3 * n);
    if (n > 0)
        hex_columns(value, n, line.data() + at);
    line += " // ";
    for (std::size_t i = 0; i < n; ++i)
        line += record_text_char(value[i]);
    line += '\n';
    return line;
}

// Keeps a report that is not the end-of-reply report, up to the limit.
// Returns false for the report that finds the limit reached, the first one
// not kept: the caller says RECORDS_PAST_LIMIT then.
bool keep_report(KeptReply &kept, const unsigned char (&report)[REPORT_LEN])
{
    if (kept.full)
        return true;
    if (kept.bytes.size() + REPORT_LEN > RECORDS_KEPT_MAX) {
        kept.full = true;
        return false;
    }
    kept.bytes.insert(kept.bytes.end(), report, report + REPORT_LEN);
    return true;
}

// Decodes what was kept and prints its records on stdout. A reply that
// holds no record prints nothing. Under a list of commands, command
// (1-based) tells each command's records apart: in text a line "command N"
// before them, printed for a reply without records too; in JSON a key of
// each record object. Returns 0, or -1 having said on stderr that stdout
// could not be written.
int print_records(KeptReply &kept, bool json, std::string_view reader, bool named, std::size_t command = 0)
{
    if (command > 0 && !json) {
        const std::string head =
            (named ? std::string(reader) + " " : std::string()) + "command " + std::to_string(command) + "\n";
        if (const int err = put_out(head); err != 0) {
            report_output_error(err);
            return -1;
        }
    }
    if (kept.bytes.empty())
        return 0;
    RecordList list;
    if (parseFlock(kept.bytes.data(), static_cast<int>(kept.bytes.size()), &list.head) <= 0)
        return 0;
    // Each line whole through the writer of the reply lines, which waits
    // out a non-blocking stdout that is full: stdio would drop what it
    // refuses. (The library's printFid and flock_print stay stdio.) With
    // named, the readers' records are printed one reader after another,
    // once every reader is back, so a line needs only its name in front.
    int err = 0;
    for (const FLOCK *f = list.head; f != nullptr && err == 0; f = f->next) {
        const int len = f->value != nullptr ? f->len : 0;
        err = put_out(json ? record_object(reader, f->id, f->value, len, command)
                           : record_line(named ? reader : "", f->id, f->value, len));
    }
    if (err == 0)
        return 0;
    report_output_error(err);
    return -1;
}

} // namespace

int answer_report(ExchangeState &x, ReplyLine &line, const unsigned char (&report)[REPORT_LEN])
{
    const Request &req = x.request;
    if (req.records) {
        // The end-of-reply report ends the records; it holds none.
        unsigned char data[REPORT_LEN];
        std::copy(report, report + REPORT_LEN, data);
        if (isNAK(data, REPORT_LEN) == 0 && !keep_report(x.kept, report))
            say(x, "%s", RECORDS_PAST_LIMIT);
        return 0;
    }
    if (!req.json)
        return reply_put(line, report);
    const int r = reply_put_text(line, report_object(x.reader, report, x.command));
    if (r < 0)
        x.output_failed = true;
    return r;
}

int finish_answers(ExchangeState &x, int result, int signal)
{
    const Request &req = x.request;
    const bool named = req.reader_name != nullptr;
    if (req.records && req.commands == nullptr && !x.output_failed &&
        print_records(x.kept, req.json, x.reader, named) < 0) {
        x.output_failed = true;
        result = -1;
    }
    // A list's replies, one command after another, up to the one that
    // ended it.
    for (std::size_t i = 0; req.records && req.commands != nullptr && i < x.command && !x.output_failed; ++i) {
        KeptReply &kept = i < x.kept_before.size() ? x.kept_before[i] : x.kept;
        if (print_records(kept, req.json, x.reader, named, i + 1) < 0) {
            x.output_failed = true;
            result = -1;
        }
    }
    if (!req.json || x.output_failed)
        return result;
    const int status = signal != 0 ? 128 + signal : result & 0xff;
    const long ran = req.commands != nullptr ? static_cast<long>(x.command) : -1;
    const int err = put_out(end_object(x.reader, status, x.messages, ran));
    if (err == 0)
        return result;
    report_output_error(err);
    return -1;
}
