// SPDX-License-Identifier: MIT
#include "text/values.h"

#include <cstdio>

#include "text/hex.h"

namespace {

// What a shell acts on even inside double quotes or where a word starts:
// written out, so that a value pasted inside single quotes is taken as it
// stands. The quotes themselves are among them.
constexpr std::string_view SHELL_SPECIAL = "!\"#$&'()*;<>?[]^`{|}~";

bool written_as_it_is(unsigned char b)
{
    return b >= 0x21 && b <= 0x7e && b != '\\' && SHELL_SPECIAL.find(static_cast<char>(b)) == std::string_view::npos;
}

} // namespace

std::size_t read_decimal(std::string_view text, long max, long &n)
{
    std::size_t i = 0;
    n = 0;
    if (text.empty() || text[0] < '1' || text[0] > '9')
        return 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        n = n * 10 + (text[i] - '0');
        // Checked at each digit, so that no number of digits overflows.
        if (n > max)
            return 0;
        ++i;
    }
    return i;
}

bool decode_value(std::string_view text, std::string &value)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 3 >= text.size())
            return false;
        const int hi = text[i + 1] == 'x' ? hex_digit(text[i + 2]) : -1;
        const int lo = hi < 0 ? -1 : hex_digit(text[i + 3]);
        if (lo < 0 || (hi == 0 && lo == 0))
            return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 3;
    }
    value = out;
    return true;
}

std::string encode_value(std::string_view value)
{
    if (value.empty())
        return "-";
    if (value == "-")
        return "\\x2d";
    std::string out;
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (written_as_it_is(b)) {
            out += c;
            continue;
        }
        char esc[5];
        std::snprintf(esc, sizeof esc, "\\x%02x", b);
        out += esc;
    }
    return out;
}
