// SPDX-License-Identifier: MIT
// Hexadecimal text: the numbers and byte lists of the command line, and the
// byte columns of the reply lines and the settings records.
#ifndef QUODLIN_HEX_H
#define QUODLIN_HEX_H

#include <cstddef>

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

#endif
