// SPDX-License-Identifier: MIT
// Settings records. The blocks come from malloc and go back through free,
// because a C caller may hold the list and free it its own way.
#include "decoders/settings.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text/hex.h"
#include "text/hex.h"

namespace {

// A heap copy of len bytes, or nullptr. An empty value needs no block, which
// also keeps malloc(0)'s either-answer out of the picture.
BYTE *copy_value(const BYTE *value, int len)
{
    if (len <= 0)
        return nullptr;
    auto *copy = static_cast<BYTE *>(std::malloc(static_cast<std::size_t>(len)));
    if (copy != nullptr)
        std::memcpy(copy, value, static_cast<std::size_t>(len));
    return copy;
}

// The value columns of a record line. A value can be longer than any buffer
// worth having on the stack (len is an int), so it goes out in chunks.
constexpr std::size_t chunk_bytes = 128;

void print_hex_column(const BYTE *value, int len)
{
    if (len <= 0)
        return;
    std::array<char, 3 * chunk_bytes> buf{};
    for (std::size_t i = 0, end = static_cast<std::size_t>(len); i < end; i += chunk_bytes) {
        const std::size_t n = end - i < chunk_bytes ? end - i : chunk_bytes;
        hex_columns(value + i, n, buf.data());
        std::fwrite(buf.data(), 1, 3 * n, stdout);
    }
}

void print_text_column(const BYTE *value, int len)
{
    std::array<char, chunk_bytes> buf{};
    for (int i = 0; i < len;) {
        std::size_t used = 0;
        for (; i < len && used < buf.size(); ++i)
            buf[used++] = record_text_char(value[i]);
        std::fwrite(buf.data(), 1, used, stdout);
    }
}

} // namespace

extern "C" FLOCK *flock_new(BYTE id, BYTE *value, int len)
{
    if (len < 0 || (len > 0 && value == nullptr))
        return nullptr;
    auto *flock = static_cast<FLOCK *>(std::malloc(sizeof(FLOCK)));
    if (flock == nullptr)
        return nullptr;
    flock->id = id;
    flock->len = len;
    flock->next = nullptr;
    flock->value = copy_value(value, len);
    if (len > 0 && flock->value == nullptr) {
        std::free(flock);
        return nullptr;
    }
    return flock;
}

extern "C" int flock_set_value(FLOCK *flock, BYTE *value, int len)
{
    if (flock == nullptr)
        return -1;
    // Copy first: value may point into the block about to be freed.
    const bool valid = len >= 0 && (len == 0 || value != nullptr);
    BYTE *copy = valid ? copy_value(value, len) : nullptr;
    std::free(flock->value);
    flock->value = nullptr;
    flock->len = 0;
    if (!valid || (len > 0 && copy == nullptr))
        return -1;
    flock->value = copy;
    flock->len = len;
    return 0;
}

extern "C" void flock_delete(FLOCK *block)
{
    if (block == nullptr)
        return;
    std::free(block->value);
    block->value = nullptr;
    block->len = 0;
    block->next = nullptr;
    std::free(block);
}

extern "C" int parseFlock(BYTE *settings, int len, FLOCK **flock)
{
    if (flock != nullptr)
        *flock = nullptr;
    if (settings == nullptr || len <= 0 || flock == nullptr)
        return -1;
    // Offsets rather than pointers, so that no pointer is ever formed past
    // the end of the buffer, whatever the length bytes say.
    const auto end = static_cast<std::size_t>(len);
    std::size_t pos = 0;
    if (settings[pos] == 0x06) {
        ++pos;
        if (pos < end && settings[pos] == 0x02)
            ++pos;
    }
    int count = 0;
    FLOCK **tail = flock;
    // A record needs its id, its length byte and all of its value inside the
    // buffer; one cut short at the end is dropped rather than kept partial.
    while (end - pos >= 2) {
        const BYTE fid = settings[pos];
        const BYTE flen = settings[pos + 1];
        if (fid == 0 || flen == 0 || end - pos - 2 < flen)
            break;
        FLOCK *rec = flock_new(fid, settings + pos + 2, flen);
        // Out of memory: what has been decoded so far is still a proper list.
        if (rec == nullptr)
            break;
        *tail = rec;
        tail = &rec->next;
        pos += 2 + static_cast<std::size_t>(flen);
        ++count;
    }
    return count;
}

extern "C" void flock_print(FLOCK *flock)
{
    if (flock == nullptr)
        return;
    const int n = flock->value != nullptr ? flock->len : 0;
    std::printf("FID_%02x=", flock->id);
    print_hex_column(flock->value, n);
    std::fputs(" // ", stdout);
    print_text_column(flock->value, n);
    std::fputc('\n', stdout);
}

extern "C" int printFid(FLOCK *flocks, int id)
{
    for (FLOCK *f = flocks; f != nullptr; f = f->next) {
        if (id == 0 || f->id == id)
            flock_print(f);
    }
    return -1;
}
