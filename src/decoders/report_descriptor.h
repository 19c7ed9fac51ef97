// SPDX-License-Identifier: MIT
// A HID report descriptor in words: its items one a line, as HID 1.11 and
// the HID Usage Tables name them, and the length on the wire of each
// report it describes. Only text is built here, from whatever bytes are
// given: a descriptor cut short, nested without end or of impossible sizes
// decodes as far as it goes. Not public; no libusb, no I/O.
#ifndef QUODLIN_REPORT_DESCRIPTOR_H
#define QUODLIN_REPORT_DESCRIPTOR_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using DescriptorBytes = std::basic_string_view<unsigned char>;

enum class ReportKind { Input, Output, Feature };

// "Input", "Output", "Feature".
const char *report_kind_name(ReportKind kind);

// One report the descriptor describes: the bytes it takes on the wire, its
// report-ID byte counted where it has one (an id other than 0), its fields
// rounded up to whole bytes.
struct ReportLength {
    ReportKind kind = ReportKind::Input;
    std::uint32_t id = 0;
    std::uint64_t bytes = 0;
    // Its fields add up to more bits than 64 bits can count: bytes is then
    // the most they can count, and the report longer still.
    bool past_count = false;
};

struct DecodedDescriptor {
    // Each item as a line without its line end, indented two spaces for
    // each collection it is in: "Usage Page (Generic Desktop)",
    // "  Report Size (8)", "  Feature (Data,Var,Abs)", "End Collection".
    std::vector<std::string> items;
    // Each report once, by kind (Input, Output, Feature), then by id.
    std::vector<ReportLength> reports;
};

// The deepest collection level that is indented: deeper ones are shown at
// this level's indent, so that a descriptor of nothing but Collection items
// cannot make its text grow with the square of its length.
constexpr int DESCRIPTOR_INDENT_MAX = 32;

DecodedDescriptor decode_report_descriptor(DescriptorBytes descriptor);

// The summary line of a report: "Input report 0: 8 bytes",
// "Output report 0: 1 byte", "Feature report 2: 9 bytes".
std::string report_length_line(const ReportLength &report);

// What a listing shows of a descriptor, each line ending in '\n': its
// bytes in hex, 16 a line, each byte followed by a space as in the reply
// lines, then its items, then a summary line for each report.
std::string descriptor_text(DescriptorBytes descriptor);

#endif
