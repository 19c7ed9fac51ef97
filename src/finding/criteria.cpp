// SPDX-License-Identifier: MIT
#include "finding/criteria.h"

#include <cstdio>
#include <string_view>

#include "text/hex.h"

namespace {

constexpr long PORT_NUMBER_MAX = 255;

// A port path's number of 1-255 that text starts with.
std::size_t read_number(std::string_view text, int &n)
{
    long value = 0;
    const std::size_t digits = read_decimal(text, PORT_NUMBER_MAX, value);
    n = static_cast<int>(value);
    return digits;
}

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

bool operator==(const PortPath &a, const PortPath &b)
{
    if (a.bus != b.bus || a.depth != b.depth)
        return false;
    for (int i = 0; i < a.depth; ++i)
        if (a.ports[static_cast<std::size_t>(i)] != b.ports[static_cast<std::size_t>(i)])
            return false;
    return true;
}

bool parse_port_path(std::string_view text, PortPath &path)
{
    PortPath p;
    std::size_t n = read_number(text, p.bus);
    if (n == 0 || n == text.size() || text[n] != '-')
        return false;
    text.remove_prefix(n + 1);
    for (;;) {
        int port = 0;
        n = read_number(text, port);
        if (n == 0 || p.depth == PORTS_MAX)
            return false;
        p.ports[static_cast<std::size_t>(p.depth++)] = static_cast<std::uint8_t>(port);
        text.remove_prefix(n);
        if (text.empty())
            break;
        if (text[0] != '.')
            return false;
        text.remove_prefix(1);
    }
    path = p;
    return true;
}

std::string port_path_text(const PortPath &path)
{
    if (path.depth == 0)
        return "";
    std::string text = std::to_string(path.bus);
    for (int i = 0; i < path.depth; ++i)
        text += (i == 0 ? "-" : ".") + std::to_string(path.ports[static_cast<std::size_t>(i)]);
    return text;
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

std::string criteria_text(const Criteria &c)
{
    std::string text;
    if (c.port.depth > 0)
        text += " port=" + port_path_text(c.port);
    if (c.has_serial)
        text += " serial=" + encode_value(c.serial);
    return text;
}
