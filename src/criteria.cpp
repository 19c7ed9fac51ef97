// SPDX-License-Identifier: MIT
#include "criteria.h"

#include <cstdio>
#include <string_view>

#include "hex.h"

namespace {

// Turns the port path and serial number that pick a device from text into values and back. Both
// parsers build their result in a local and assign it to the caller's variable only on success, so
// a refused text leaves that variable as it was. The writers produce text that the parsers accept,
// and criteria_text joins their output.
constexpr int PORT_NUMBER_MAX = 255;

// The decimal number of 1-255 that text starts with, without a leading
// zero, into n; returns how many digits it has, or 0 when there is none.
std::size_t read_number(std::string_view text, int &n)
{
    constexpr std::size_t DIGITS_MAX = 3;
    std::size_t i = 0;
    n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // A fourth digit is refused before it is added, so n stays at 999 or less and cannot
        // overflow.
        if (i == DIGITS_MAX)
            return 0;
        n = n * 10 + (text[i] - '0');
        ++i;
    }
    if (i == 0 || text[0] == '0' || n > PORT_NUMBER_MAX)
        return 0;
    return i;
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
    // The size test comes before text[n], which would otherwise read past the end of "12".
    if (n == 0 || n == text.size() || text[n] != '-')
        return false;
    text.remove_prefix(n + 1);
    for (;;) {
        int port = 0;
        n = read_number(text, port);
        // Refuses an eighth port before it is stored past the array, and "1-2." because nothing
        // follows the dot.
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
        // For \x2d, 2 * 16 + 13 gives 45, which is '-'.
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
    // Tests the flag, not the text: a serial given as empty still shows, as " serial=-".
    if (c.has_serial)
        text += " serial=" + encode_value(c.serial);
    return text;
}
