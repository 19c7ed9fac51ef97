// SPDX-License-Identifier: MIT
// Helpers shared by the settings-record tests: buffers of an exact size, so
// that AddressSanitizer sees any read past the end, owned record lists, and
// the text a call writes to standard output.
#ifndef QUODLIN_TESTS_SETTINGS_RECORDS_H
#define QUODLIN_TESTS_SETTINGS_RECORDS_H

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "decoders/settings.h"

namespace records {

using Bytes = std::vector<BYTE>;

// A heap block holding exactly these bytes and nothing after them.
inline std::unique_ptr<BYTE[]> exact(const Bytes &bytes)
{
    auto block = std::make_unique<BYTE[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), block.get());
    return block;
}

inline void free_list(FLOCK *head)
{
    while (head != nullptr) {
        FLOCK *next = head->next;
        flock_delete(head);
        head = next;
    }
}

struct ListDeleter {
    void operator()(FLOCK *head) const { free_list(head); }
};
using List = std::unique_ptr<FLOCK, ListDeleter>;

struct Record {
    BYTE id;
    Bytes value;
    bool operator==(const Record &o) const { return id == o.id && value == o.value; }
};

inline void PrintTo(const Record &r, std::ostream *os)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02x:", r.id);
    *os << buf;
    for (BYTE b : r.value) {
        std::snprintf(buf, sizeof buf, " %02x", b);
        *os << buf;
    }
}

// The records of a list in order. Stops after limit records so that a list
// that loops back on itself shows up as too long instead of hanging.
inline std::vector<Record> contents(const FLOCK *head, std::size_t limit = 4096)
{
    std::vector<Record> out;
    for (const FLOCK *f = head; f != nullptr && out.size() <= limit; f = f->next) {
        Bytes value;
        if (f->value != nullptr)
            value.assign(f->value, f->value + f->len);
        out.push_back({f->id, value});
    }
    return out;
}

// Everything fn writes to standard output, through stdio or straight to fd 1.
template <typename Fn> std::string stdout_of(Fn &&fn)
{
    std::fflush(stdout);
    std::FILE *sink = std::tmpfile();
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(sink), STDOUT_FILENO);
    std::forward<Fn>(fn)();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    std::rewind(sink);
    for (int c; (c = std::fgetc(sink)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(sink);
    return text;
}

} // namespace records

#endif
