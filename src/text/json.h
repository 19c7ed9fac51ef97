// SPDX-License-Identifier: MIT
// The objects of --json, one a line: each names its type first, and its
// strings are UTF-8 that any JSON parser takes, whatever bytes the device
// gave. Not public; no libusb here.
#ifndef QUODLIN_JSON_H
#define QUODLIN_JSON_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// How many bytes of valid UTF-8 the character at text[0] takes: 1 to 4, or
// 0 when it is not the start of one (a stray continuation byte, a sequence
// cut short, an overlong form, a surrogate, or past U+10FFFF).
std::size_t utf8_length(std::string_view text);

// text as a JSON string, quotes included. Quotes, backslashes and control
// characters (C0, DEL, C1, and U+2028/U+2029, which end a line for some
// readers) take JSON's escapes; a byte that is not part of valid UTF-8
// becomes the four characters \xHH (lowercase), as a long listing writes
// it: JSON has no way to hold it.
std::string json_string(std::string_view text);

// A device's value (a serial number, a string) the same way, and a
// backslash that would read as such a \xHH (one followed by x and two
// hexadecimal digits) as \x5c too, so that no value can be mistaken for
// another. The string a parser gives back, with each backslash that begins
// no \xHH written \x5c, is then what --serial= takes for the raw value.
std::string json_value(std::string_view value);

// One object, keys in the order they are added, "type" first.
class JsonObject {
public:
    explicit JsonObject(std::string_view type);
    JsonObject &string(std::string_view key, std::string_view value);
    // null for empty text: none.
    JsonObject &string_or_null(std::string_view key, std::string_view text);
    // A device's value as json_value writes it; null for an empty one: the
    // device told nothing.
    JsonObject &value_or_null(std::string_view key, std::string_view value);
    JsonObject &null(std::string_view key);
    JsonObject &number(std::string_view key, long long value);
    // A list of texts, each as json_value writes it: a message may hold a
    // device's value, \xHH and all, or a byte that is no UTF-8 (a selector
    // given as such), and neither may be taken for the other.
    JsonObject &strings(std::string_view key, const std::vector<std::string> &values);
    // A value written as JSON already: an array of objects, say.
    JsonObject &raw(std::string_view key, std::string_view json);
    // The object's line, ending in '\n'.
    std::string line() const;

private:
    void key(std::string_view name);
    std::string text_;
};

#endif
