// SPDX-License-Identifier: MIT
#include "records.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "json_objects.h"
#include "output.h"
#include "settings.h"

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
    int err = 0;
    if (json) {
        for (const FLOCK *f = list.head; f != nullptr && err == 0; f = f->next)
            err = put_out(record_object(reader, f->id, f->value, f->value != nullptr ? f->len : 0));
    } else if (named) {
        // The readers' records are printed one reader after another, once
        // every reader is back, so a line needs only its name in front.
        for (FLOCK *f = list.head; f != nullptr; f = f->next) {
            std::fwrite(reader.data(), 1, reader.size(), stdout);
            std::fputc(' ', stdout);
            flock_print(f);
        }
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            err = errno != 0 ? errno : EIO;
    } else {
        printFid(list.head, 0);
        // Buffered lines only fail when flushed.
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            err = errno != 0 ? errno : EIO;
    }
    if (err == 0)
        return 0;
    report_output_error(err);
    return -1;
}
