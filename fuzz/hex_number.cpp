// SPDX-License-Identifier: MIT
// h2ui on any text: reads only the characters it is given, and gives -1 for
// anything with a character that is not a hexadecimal digit.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "text/hex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 64)
        return 0;
    // No terminator: the length alone must bound the read.
    std::vector<char> text(data, data + size);
    const long v = h2ui(text.data(), static_cast<int>(text.size()));
    bool all_hex = true;
    for (char c : text)
        all_hex = all_hex && std::isxdigit(static_cast<unsigned char>(c)) != 0;
    if (!all_hex && v != -1)
        std::abort();
    if (v < -2147483648L || v > 2147483647L)
        std::abort();
    return 0;
}
