// SPDX-License-Identifier: MIT
// hexTouc on any NUL-terminated text of up to 2048 bytes: never writes past
// the command buffer, and a count it returns is one the buffer holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "text/hex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 2048)
        return 0;
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    // Exactly the limit, so any write past it is a heap overflow.
    constexpr int limit = 1024;
    std::vector<unsigned char> cmd(limit);
    const int n = hexTouc(text.data(), cmd.data(), limit);
    if (n < 0 || n > limit)
        std::abort();
    return 0;
}
