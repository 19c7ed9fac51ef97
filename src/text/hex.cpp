// SPDX-License-Identifier: MIT
#include "text/hex.h"

#include <cstdint>

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

namespace {

bool is_separator(char c) { return c == ' ' || c == '\n'; }

} // namespace

long h2ui(const char *hex, int len)
{
    // The value is a 32-bit register: digits beyond the eighth push the
    // oldest ones out, and 8 f's read back as -1 once widened to long.
    std::uint32_t v = 0;
    for (int i = 0; i < len; ++i) {
        const int d = hex_digit(hex[i]);
        if (d < 0)
            return -1;
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    return static_cast<std::int32_t>(v);
}

int h2c(char *hex, int len)
{
    if (len < 1 || len > 2)
        return -1;
    int v = 0;
    for (int i = 0; i < len; ++i) {
        const int d = hex_digit(hex[i]);
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

int hexTouc(char *strcmd, unsigned char *cmd, int cmdlim)
{
    int count = 0;
    char *p = strcmd;
    for (;;) {
        while (is_separator(*p))
            ++p;
        if (*p == '\0')
            return count;
        char *token = p;
        while (*p != '\0' && !is_separator(*p))
            ++p;
        const long toklen = p - token;
        // A bad token spoils the whole list, and so does one byte too many:
        // a command is never sent cut short.
        const int v = toklen <= 2 ? h2c(token, static_cast<int>(toklen)) : -1;
        if (v < 0 || count >= cmdlim)
            return 0;
        cmd[count++] = static_cast<unsigned char>(v);
    }
}

std::string spaced_hex(const unsigned char *data, std::size_t n)
{
    if (n == 0)
        return "";
    std::string text(3 * n, ' ');
    hex_columns(data, n, text.data());
    text.pop_back();
    return text;
}

bool hex_bytes(std::string_view text, std::string &bytes)
{
    if (text.size() % 2 != 0)
        return false;
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit(text[i]);
        const int lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes += static_cast<char>(hi << 4 | lo);
    }
    return true;
}
