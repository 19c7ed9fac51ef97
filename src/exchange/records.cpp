// SPDX-License-Identifier: MIT
#include "exchange/records.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "text/hex.h"
#include "text/json_objects.h"
#include "exchange/output.h"
#include "text/record_text.h"
#include "decoders/settings.h"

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

} // namespace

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

int print_records(KeptReply &kept, bool json, std::string_view reader, bool named)
{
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
        err = put_out(json ? record_object(reader, f->id, f->value, len)
                           : record_line(named ? reader : "", f->id, f->value, len));
    }
    if (err == 0)
        return 0;
    report_output_error(err);
    return -1;
}
