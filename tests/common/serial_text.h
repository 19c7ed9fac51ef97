// SPDX-License-Identifier: MIT
// What the manual tells a script to do with a string a JSON parser gave
// back, to pass it to --serial= (each backslash that begins no \xHH is
// written \x5c), or to compare it with stderr.
#ifndef QUODLIN_TESTS_COMMON_SERIAL_TEXT_H
#define QUODLIN_TESTS_COMMON_SERIAL_TEXT_H

#include <cctype>
#include <string>

inline bool begins_byte_form(const std::string &s, std::size_t i)
{
    return s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
           std::isxdigit(static_cast<unsigned char>(s[i + 3]));
}

inline std::string for_serial_option(const std::string &decoded)
{
    std::string out;
    for (std::size_t i = 0; i < decoded.size(); ++i)
        out += decoded[i] == '\\' && !begins_byte_form(decoded, i) ? std::string("\\x5c") : std::string(1, decoded[i]);
    return out;
}

// A string a JSON parser gave back with each \xHH read back as its byte:
// a message as stderr carried it.
inline std::string bytes_of_byte_form(const std::string &decoded)
{
    std::string out;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        if (begins_byte_form(decoded, i)) {
            out += static_cast<char>(std::stoi(decoded.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += decoded[i];
        }
    }
    return out;
}

#endif
