// SPDX-License-Identifier: MIT
// Bytes as text, both ways: the hexadecimal numbers and byte lists of the
// command line, and the one way bytes are written out, as hexadecimal
// columns (reply lines, settings records, --json, --verbose), beside the
// text column of a settings record.
#ifndef QUODLIN_HEX_H
#define QUODLIN_HEX_H

#include <cstddef>
#include <string>
#include <string_view>

/* The value of one hexadecimal digit, either case, or -1. */
int hex_digit(char c);

/* Reads the hexadecimal number in the first len characters of hex.
 * Any character that is not a hexadecimal digit gives -1; len 0 gives 0.
 * The value is kept to 32 bits, so only the last eight digits count. */
long h2ui(const char *hex, int len);

/* Reads one hexadecimal token of one or two characters; -1 if it is not one. */
int h2c(char *hex, int len);

/* Turns a NUL-terminated list of hexadecimal byte tokens, separated by spaces
 * and newlines, into bytes in cmd. Returns the number of bytes, or 0 when a
 * token is malformed or the list holds more than cmdlim bytes. */
int hexTouc(char *strcmd, unsigned char *cmd, int cmdlim);

/* Writes each of the n bytes at data as two lowercase hexadecimal digits and
 * a space: 3 * n characters at out, with no NUL. The tool's reply lines and
 * the settings records both print bytes this way. Inline, as it runs for
 * every report of a reply that may not end. */
inline void hex_columns(const unsigned char *data, std::size_t n, char *out)
{
    constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < n; ++i) {
        *out++ = digits[data[i] >> 4];
        *out++ = digits[data[i] & 0x0f];
        *out++ = ' ';
    }
}

// The n bytes at data as hexadecimal columns with a space between them and
// none after the last: "02 52 1f"; "" for none.
std::string spaced_hex(const unsigned char *data, std::size_t n);

// Hexadecimal digits, two a byte, nothing between, read back into bytes
// (false for text that is not an even number of hexadecimal digits): how
// a command comes from another process of the library's.
bool hex_bytes(std::string_view text, std::string &bytes);

// A byte as the text column of a settings record shows it: only the
// printable characters show as themselves, as a space would blur where the
// value starts and ends; everything else is '?'.
inline char record_text_char(unsigned char b) { return b >= 0x21 && b <= 0x7e ? static_cast<char>(b) : '?'; }

#endif
