// SPDX-License-Identifier: MIT
// Values as a user writes them on the command line and as a long listing
// writes them back: decimal numbers, and a device's strings with their
// awkward bytes as \xHH. Not public; no libusb here.
#ifndef QUODLIN_VALUES_H
#define QUODLIN_VALUES_H

#include <cstddef>
#include <string>
#include <string_view>

// The decimal number of 1 to max that text starts with, without a sign or a
// leading zero, into n; returns how many digits it has, or 0 when there is
// none or it is above max.
std::size_t read_decimal(std::string_view text, long max, long &n);

// A value given back as a long listing writes it: each \xHH (two hex
// digits) is that byte, every other byte itself. False for a backslash not
// so followed, or for \x00, which no string of the device can hold.
bool decode_value(std::string_view text, std::string &value);

// A value as a long listing writes it, so that a line splits on single
// spaces and each value can be given back as it stands, pasted inside
// single quotes into a shell: "-" for no value (or an empty one); every
// byte outside 0x21-0x7e, every backslash, every character a shell acts on
// (! " # $ & ' ( ) * ; < > ? [ ] ^ ` { | } ~) and a value that is "-"
// itself as \xHH, in lowercase.
std::string encode_value(std::string_view value);

#endif
