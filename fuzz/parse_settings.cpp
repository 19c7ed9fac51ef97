// SPDX-License-Identifier: MIT
// parseFlock on any reply: reads only the bytes it is given, builds a list
// that accounts for no more bytes than the reply holds, and the list prints,
// has a value replaced from itself, and frees without a leak.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "decoders/settings.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The record lines are not what is being looked at.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 65536)
        return 0;
    // A block of exactly the input's size, so a read past it is a heap
    // overflow.
    auto settings = std::make_unique<BYTE[]>(size);
    std::copy(data, data + size, settings.get());
    const int len = static_cast<int>(size);

    FLOCK *head = nullptr;
    const int n = parseFlock(settings.get(), len, &head);
    if (n < 0)
        std::abort();

    int count = 0;
    std::size_t bytes = 0;
    for (const FLOCK *f = head; f != nullptr; f = f->next) {
        if (f->id == 0 || f->len < 1 || f->len > 255 || f->value == nullptr)
            std::abort();
        bytes += 2 + static_cast<std::size_t>(f->len);
        if (++count > n || bytes > size)
            std::abort();
    }
    if (count != n)
        std::abort();

    if (printFid(head, 0) != -1 || printFid(head, data[0]) != -1)
        std::abort();
    if (head != nullptr) {
        const int keep = head->len / 2;
        if (flock_set_value(head, head->value + (head->len - keep), keep) != 0 || head->len != keep)
            std::abort();
        flock_print(head);
    }

    while (head != nullptr) {
        FLOCK *next = head->next;
        flock_delete(head);
        head = next;
    }
    return 0;
}
