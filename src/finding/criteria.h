// SPDX-License-Identifier: MIT
// What picks a device beside its name: the port path it is plugged into and
// its serial number, as a user writes them (--port=, --serial=) and as a
// long listing writes them back. Not public; no libusb here.
#ifndef QUODLIN_CRITERIA_H
#define QUODLIN_CRITERIA_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The most ports a path holds below its root hub: libusb_get_port_numbers'
// limit, and USB's own (seven tiers).
constexpr int PORTS_MAX = 7;

// A port path, "BUS-P[.P]...": the kernel's name for the device under
// /sys/bus/usb/devices.
struct PortPath {
    int bus = 0;
    int depth = 0; // how many of ports count; 0 for no path
    std::array<std::uint8_t, PORTS_MAX> ports{};
};

bool operator==(const PortPath &a, const PortPath &b);

// The decimal number of 1 to max that text starts with, without a sign or a
// leading zero, into n; returns how many digits it has, or 0 when there is
// none or it is above max.
std::size_t read_decimal(std::string_view text, long max, long &n);

// Reads a port path: decimal numbers without leading zeros, the bus 1-255,
// then one to PORTS_MAX ports of 1-255. False when text is not one.
bool parse_port_path(std::string_view text, PortPath &path);

// The text of a path ("1-2.4"), or "" for no path.
std::string port_path_text(const PortPath &path);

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

// The criteria of one request besides the selector: given or not.
struct Criteria {
    PortPath port; // depth 0 when not given
    bool has_serial = false;
    std::string serial; // decoded

    bool any() const { return port.depth > 0 || has_serial; }
};

// The criteria as " port=PATH serial=TEXT", the ones given only, in the
// form a long listing writes them: the tail of "Device not found".
std::string criteria_text(const Criteria &c);

#endif
