// SPDX-License-Identifier: MIT
#include "spaced_hex.h"

#include <array>
#include <cstdio>

namespace model {

// Writes bytes as hex pairs; a still empty result marks the first byte, which gets no space before
// it.
std::string spaced_hex(const Bytes &bytes)
{
    std::string s;
    s.reserve(3 * bytes.size());
    std::array<char, 4> x{};
    for (std::uint8_t b : bytes) {
        std::snprintf(x.data(), x.size(), "%s%02x", s.empty() ? "" : " ", b);
        s += x.data();
    }
    return s;
}

}  // namespace model
