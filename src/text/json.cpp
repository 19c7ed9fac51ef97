// SPDX-License-Identifier: MIT
#include "text/json.h"

#include <cstdint>
#include <cstdio>

#include "text/hex.h"

namespace {

bool continuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// The code point of a sequence utf8_length has found valid.
std::uint32_t code_point(std::string_view text, std::size_t n)
{
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (n == 1)
        return b0;
    std::uint32_t cp = b0 & (0x7fU >> n);
    for (std::size_t i = 1; i < n; ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3fU);
    return cp;
}

// Whether text, at a backslash, goes on as x and two hexadecimal digits:
// read back as a long-listing value it would be a byte of its own.
bool looks_like_escape(std::string_view text)
{
    return text.size() >= 4 && text[1] == 'x' && hex_digit(text[2]) >= 0 && hex_digit(text[3]) >= 0;
}

void append_u_escape(std::string &out, std::uint32_t cp)
{
    char esc[7];
    std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(cp));
    out += esc;
}

// A byte in a long listing's form, written as JSON: the backslash doubled.
void append_byte_escape(std::string &out, unsigned char b)
{
    char esc[6];
    std::snprintf(esc, sizeof esc, "\\\\x%02x", b);
    out += esc;
}

bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029; }

} // namespace

std::size_t utf8_length(std::string_view text)
{
    if (text.empty())
        return 0;
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80)
        return 1;
    // The lead byte gives the length and the range its second byte must
    // lie in, which is where overlong forms, surrogates and code points
    // past U+10FFFF are refused.
    std::size_t n = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        n = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        n = 3;
        if (b0 == 0xe0)
            lo = 0xa0;
        else if (b0 == 0xed)
            hi = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        n = 4;
        if (b0 == 0xf0)
            lo = 0x90;
        else if (b0 == 0xf4)
            hi = 0x8f;
    } else {
        return 0;
    }
    if (text.size() < n)
        return 0;
    const auto b1 = static_cast<unsigned char>(text[1]);
    if (b1 < lo || b1 > hi)
        return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (!continuation(static_cast<unsigned char>(text[i])))
            return 0;
    return n;
}

namespace {

std::string quoted(std::string_view value, bool device_value)
{
    std::string out = "\"";
    while (!value.empty()) {
        const std::size_t n = utf8_length(value);
        if (n == 0) {
            append_byte_escape(out, static_cast<unsigned char>(value[0]));
            value.remove_prefix(1);
            continue;
        }
        const std::uint32_t cp = code_point(value, n);
        if (cp == '"') {
            out += "\\\"";
        } else if (cp == '\\') {
            if (device_value && looks_like_escape(value))
                append_byte_escape(out, '\\');
            else
                out += "\\\\";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (is_control(cp)) {
            append_u_escape(out, cp);
        } else {
            out.append(value.substr(0, n));
        }
        value.remove_prefix(n);
    }
    out += '"';
    return out;
}

} // namespace

std::string json_string(std::string_view text) { return quoted(text, false); }

std::string json_value(std::string_view value) { return quoted(value, true); }

JsonObject::JsonObject(std::string_view type) : text_("{\"type\":") { text_ += json_string(type); }

void JsonObject::key(std::string_view name)
{
    text_ += ',';
    text_ += json_string(name);
    text_ += ':';
}

JsonObject &JsonObject::string(std::string_view key_name, std::string_view value)
{
    key(key_name);
    text_ += json_string(value);
    return *this;
}

JsonObject &JsonObject::string_or_null(std::string_view key_name, std::string_view value)
{
    return value.empty() ? null(key_name) : string(key_name, value);
}

JsonObject &JsonObject::value_or_null(std::string_view key_name, std::string_view value)
{
    if (value.empty())
        return null(key_name);
    key(key_name);
    text_ += json_value(value);
    return *this;
}

JsonObject &JsonObject::null(std::string_view key_name)
{
    key(key_name);
    text_ += "null";
    return *this;
}

JsonObject &JsonObject::number(std::string_view key_name, long long value)
{
    key(key_name);
    text_ += std::to_string(value);
    return *this;
}

JsonObject &JsonObject::strings(std::string_view key_name, const std::vector<std::string> &values)
{
    key(key_name);
    text_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            text_ += ',';
        text_ += json_value(values[i]);
    }
    text_ += ']';
    return *this;
}

JsonObject &JsonObject::raw(std::string_view key_name, std::string_view json)
{
    key(key_name);
    text_ += json;
    return *this;
}

std::string JsonObject::line() const { return text_ + "}\n"; }
