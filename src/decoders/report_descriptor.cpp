// SPDX-License-Identifier: MIT
// A HID report descriptor decoded item by item (HID 1.11, 6.2.2), its usage
// pages named as the HID Usage Tables name them.
#include "decoders/report_descriptor.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <limits>
#include <map>
#include <utility>

#include "text/hex.h"

namespace {

// The parts of an item's prefix byte.
enum ItemType { MAIN = 0, GLOBAL = 1, LOCAL = 2, RESERVED = 3 };
constexpr unsigned char LONG_ITEM = 0xfe;

// Main item tags.
constexpr unsigned INPUT = 0x8, OUTPUT = 0x9, COLLECTION = 0xa, FEATURE = 0xb, END_COLLECTION = 0xc;

// Global item tags.
constexpr unsigned USAGE_PAGE = 0x0, LOGICAL_MINIMUM = 0x1, LOGICAL_MAXIMUM = 0x2, PHYSICAL_MINIMUM = 0x3,
                   PHYSICAL_MAXIMUM = 0x4, UNIT_EXPONENT = 0x5, UNIT = 0x6, REPORT_SIZE = 0x7, REPORT_ID = 0x8,
                   REPORT_COUNT = 0x9, PUSH = 0xa, POP = 0xb;

// Local item tags.
constexpr unsigned USAGE = 0x0, USAGE_MINIMUM = 0x1, USAGE_MAXIMUM = 0x2, DESIGNATOR_INDEX = 0x3,
                   DESIGNATOR_MINIMUM = 0x4, DESIGNATOR_MAXIMUM = 0x5, STRING_INDEX = 0x7, STRING_MINIMUM = 0x8,
                   STRING_MAXIMUM = 0x9, DELIMITER = 0xa;

// What the reports are made of: the global items a main item reads.
struct Globals {
    std::uint32_t report_size = 0;
    std::uint32_t report_count = 0;
    std::uint32_t report_id = 0;
};

struct Bits {
    std::uint64_t count = 0;
    bool past_count = false;
};

struct Item {
    unsigned char prefix = 0;
    unsigned type = 0;
    unsigned tag = 0;
    std::size_t size = 0; // data bytes: 0, 1, 2 or 4
    std::uint32_t data = 0;
};

// "0x01", "0x0001", "0x00000001": digits for each data byte, two at least.
std::string hex(std::uint32_t value, std::size_t bytes)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", static_cast<int>(std::max<std::size_t>(bytes, 1) * 2),
                  static_cast<unsigned>(value));
    return text;
}

std::string decimal(long long value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%lld", value);
    return text;
}

// The data as the signed number it is, its top bit the sign.
std::int32_t signed_data(const Item &item)
{
    switch (item.size) {
    case 1:
        return static_cast<std::int8_t>(item.data & 0xff);
    case 2:
        return static_cast<std::int16_t>(item.data & 0xffff);
    case 4:
        return static_cast<std::int32_t>(item.data);
    default:
        return 0;
    }
}

// The usage pages the HID Usage Tables name, vendor pages apart.
using PageName = std::pair<std::uint32_t, const char *>;
constexpr PageName PAGE_NAMES[] = {
    {0x01, "Generic Desktop"},
    {0x02, "Simulation Controls"},
    {0x03, "VR Controls"},
    {0x04, "Sport Controls"},
    {0x05, "Game Controls"},
    {0x06, "Generic Device Controls"},
    {0x07, "Keyboard/Keypad"},
    {0x08, "LED"},
    {0x09, "Button"},
    {0x0a, "Ordinal"},
    {0x0b, "Telephony Device"},
    {0x0c, "Consumer"},
    {0x0d, "Digitizers"},
    {0x0e, "Haptics"},
    {0x0f, "Physical Input Device"},
    {0x10, "Unicode"},
    {0x11, "SoC"},
    {0x12, "Eye and Head Trackers"},
    {0x14, "Auxiliary Display"},
    {0x20, "Sensors"},
    {0x40, "Medical Instrument"},
    {0x41, "Braille Display"},
    {0x59, "Lighting And Illumination"},
    {0x80, "Monitor"},
    {0x81, "Monitor Enumerated"},
    {0x82, "VESA Virtual Controls"},
    {0x84, "Power"},
    {0x85, "Battery System"},
    {0x8c, "Barcode Scanner"},
    {0x8d, "Scales"},
    {0x8e, "Magnetic Stripe Reader"},
    {0x90, "Camera Control"},
    {0x91, "Arcade"},
    {0x92, "Gaming Device"},
    {0xf1d0, "FIDO Alliance"},
};

const char *usage_page_name(std::uint32_t page)
{
    const auto *const end = std::end(PAGE_NAMES);
    const auto *const found =
        std::find_if(std::begin(PAGE_NAMES), end, [page](const PageName &p) { return p.first == page; });
    return found != end ? found->second : nullptr;
}

std::string usage_page_text(const Item &item)
{
    const std::uint32_t page = item.data;
    if (const char *name = usage_page_name(page))
        return name;
    // A page is 16 bits; more is shown as it is.
    if (page > 0xffff)
        return hex(page, 4);
    if (page >= 0xff00)
        return "Vendor Defined " + hex(page, 2);
    return hex(page, 2);
}

std::string collection_text(const Item &item)
{
    static const char *const names[] = {"Physical",    "Application",  "Logical",       "Report",
                                        "Named Array", "Usage Switch", "Usage Modifier"};
    const std::uint32_t type = item.data;
    if (type < sizeof names / sizeof names[0])
        return names[type];
    if (type >= 0x80 && type <= 0xff)
        return "Vendor Defined " + hex(type, 1);
    return hex(type, item.size);
}

// Data/Cnst, Ary/Var and Abs/Rel always, then each other bit that is set;
// reserved bits that are set, together, in hex.
std::string main_flags(unsigned tag, std::uint32_t data)
{
    std::string text = data & 0x001 ? "Cnst" : "Data";
    text += data & 0x002 ? ",Var" : ",Ary";
    text += data & 0x004 ? ",Rel" : ",Abs";
    static const char *const others[] = {",Wrap", ",NLin", ",NPrf", ",Null", ",Vol", ",Buf"};
    std::uint32_t known = 0x1ff;
    // Bit 7 is Volatile for Output and Feature items, reserved for Input.
    if (tag == INPUT)
        known &= ~std::uint32_t{0x080};
    for (unsigned bit = 3; bit <= 8; ++bit)
        if ((known >> bit & 1) != 0 && (data >> bit & 1) != 0)
            text += others[bit - 3];
    if (const std::uint32_t reserved = data & ~known)
        text += "," + hex(reserved, reserved > 0xffff ? 4 : reserved > 0xff ? 2 : 1);
    return text;
}

// The exponent is a 4-bit signed number where it fits in four bits, as
// devices write it (0x0e for -2); a signed number of the item's size
// otherwise.
long long unit_exponent(const Item &item)
{
    if ((item.data & ~std::uint32_t{0xf}) == 0)
        return item.data >= 8 ? static_cast<long long>(item.data) - 16 : item.data;
    return signed_data(item);
}

std::string with_value(const char *name, const std::string &value) { return std::string(name) + " (" + value + ")"; }

std::string unknown_item(const Item &item)
{
    std::string text = "Item " + hex(item.prefix, 1);
    if (item.size > 0)
        text += " (" + hex(item.data, item.size) + ")";
    return text;
}

struct Decoder {
    DecodedDescriptor out;
    Globals globals;
    std::vector<Globals> pushed;
    std::size_t depth = 0;
    std::map<std::pair<ReportKind, std::uint32_t>, Bits> reports;

    void line(std::string text)
    {
        const std::size_t indent = std::min<std::size_t>(depth, DESCRIPTOR_INDENT_MAX) * 2;
        text.insert(0, indent, ' ');
        out.items.push_back(std::move(text));
    }

    void add_fields(ReportKind kind)
    {
        Bits &bits = reports[{kind, globals.report_id}];
        const std::uint64_t more = std::uint64_t{globals.report_size} * globals.report_count;
        if (bits.count > std::numeric_limits<std::uint64_t>::max() - more) {
            bits.count = std::numeric_limits<std::uint64_t>::max();
            bits.past_count = true;
        } else {
            bits.count += more;
        }
    }

    void main_item(const Item &item)
    {
        switch (item.tag) {
        case INPUT:
            add_fields(ReportKind::Input);
            return line(with_value("Input", main_flags(item.tag, item.data)));
        case OUTPUT:
            add_fields(ReportKind::Output);
            return line(with_value("Output", main_flags(item.tag, item.data)));
        case FEATURE:
            add_fields(ReportKind::Feature);
            return line(with_value("Feature", main_flags(item.tag, item.data)));
        case COLLECTION:
            line(with_value("Collection", collection_text(item)));
            ++depth;
            return;
        case END_COLLECTION:
            // One without its Collection stays at the outermost level.
            if (depth > 0)
                --depth;
            return line("End Collection");
        default:
            return line(unknown_item(item));
        }
    }

    void global_item(const Item &item)
    {
        switch (item.tag) {
        case USAGE_PAGE:
            return line(with_value("Usage Page", usage_page_text(item)));
        case LOGICAL_MINIMUM:
            return line(with_value("Logical Minimum", decimal(signed_data(item))));
        case LOGICAL_MAXIMUM:
            return line(with_value("Logical Maximum", decimal(signed_data(item))));
        case PHYSICAL_MINIMUM:
            return line(with_value("Physical Minimum", decimal(signed_data(item))));
        case PHYSICAL_MAXIMUM:
            return line(with_value("Physical Maximum", decimal(signed_data(item))));
        case UNIT_EXPONENT:
            return line(with_value("Unit Exponent", decimal(unit_exponent(item))));
        case UNIT:
            return line(with_value("Unit", hex(item.data, item.size)));
        case REPORT_SIZE:
            globals.report_size = item.data;
            return line(with_value("Report Size", decimal(item.data)));
        case REPORT_ID:
            globals.report_id = item.data;
            return line(with_value("Report ID", decimal(item.data)));
        case REPORT_COUNT:
            globals.report_count = item.data;
            return line(with_value("Report Count", decimal(item.data)));
        case PUSH:
            pushed.push_back(globals);
            return line("Push");
        case POP:
            // One without its Push leaves the state as it is.
            if (!pushed.empty()) {
                globals = pushed.back();
                pushed.pop_back();
            }
            return line("Pop");
        default:
            return line(unknown_item(item));
        }
    }

    void local_item(const Item &item)
    {
        switch (item.tag) {
        case USAGE:
            return line(with_value("Usage", hex(item.data, item.size)));
        case USAGE_MINIMUM:
            return line(with_value("Usage Minimum", hex(item.data, item.size)));
        case USAGE_MAXIMUM:
            return line(with_value("Usage Maximum", hex(item.data, item.size)));
        case DESIGNATOR_INDEX:
            return line(with_value("Designator Index", decimal(item.data)));
        case DESIGNATOR_MINIMUM:
            return line(with_value("Designator Minimum", decimal(item.data)));
        case DESIGNATOR_MAXIMUM:
            return line(with_value("Designator Maximum", decimal(item.data)));
        case STRING_INDEX:
            return line(with_value("String Index", decimal(item.data)));
        case STRING_MINIMUM:
            return line(with_value("String Minimum", decimal(item.data)));
        case STRING_MAXIMUM:
            return line(with_value("String Maximum", decimal(item.data)));
        case DELIMITER:
            return line(with_value("Delimiter", item.data == 1   ? std::string("Open")
                                                : item.data == 0 ? std::string("Close")
                                                                 : hex(item.data, item.size)));
        default:
            return line(unknown_item(item));
        }
    }

    void truncated(unsigned char prefix, std::size_t present, std::size_t whole)
    {
        char text[64];
        std::snprintf(text, sizeof text, "Truncated item 0x%02X (%zu of %zu bytes)", static_cast<unsigned>(prefix),
                      present, whole);
        line(text);
    }

    void finish()
    {
        for (const auto &[key, bits] : reports) {
            ReportLength r;
            r.kind = key.first;
            r.id = key.second;
            r.bytes = bits.count / 8 + (bits.count % 8 != 0 ? 1 : 0) + (r.id != 0 ? 1 : 0);
            r.past_count = bits.past_count;
            out.reports.push_back(r);
        }
    }
};

} // namespace

const char *report_kind_name(ReportKind kind)
{
    switch (kind) {
    case ReportKind::Input:
        return "Input";
    case ReportKind::Output:
        return "Output";
    case ReportKind::Feature:
        return "Feature";
    }
    return "?";
}

DecodedDescriptor decode_report_descriptor(DescriptorBytes descriptor)
{
    Decoder d;
    std::size_t at = 0;
    while (at < descriptor.size()) {
        const unsigned char prefix = descriptor[at];
        const std::size_t left = descriptor.size() - at;
        if (prefix == LONG_ITEM) {
            // Prefix, data size, tag, then the data: no long item is
            // defined, so only its tag and size are told.
            const std::size_t whole = left >= 2 ? 3 + std::size_t{descriptor[at + 1]} : 3;
            if (left < whole) {
                d.truncated(prefix, left, whole);
                break;
            }
            char text[48];
            std::snprintf(text, sizeof text, "Long Item (tag 0x%02X, %u bytes)",
                          static_cast<unsigned>(descriptor[at + 2]), static_cast<unsigned>(descriptor[at + 1]));
            d.line(text);
            at += whole;
            continue;
        }
        Item item;
        item.prefix = prefix;
        item.size = (prefix & 0x3) == 3 ? 4 : prefix & 0x3;
        item.type = prefix >> 2 & 0x3;
        item.tag = prefix >> 4;
        if (left < 1 + item.size) {
            d.truncated(prefix, left, 1 + item.size);
            break;
        }
        for (std::size_t i = 0; i < item.size; ++i)
            item.data |= std::uint32_t{descriptor[at + 1 + i]} << (8 * i);
        at += 1 + item.size;
        switch (item.type) {
        case MAIN:
            d.main_item(item);
            break;
        case GLOBAL:
            d.global_item(item);
            break;
        case LOCAL:
            d.local_item(item);
            break;
        default:
            d.line(unknown_item(item));
            break;
        }
    }
    d.finish();
    return std::move(d.out);
}

std::string report_length_line(const ReportLength &report)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s report %lu: %s%llu %s", report_kind_name(report.kind),
                  static_cast<unsigned long>(report.id), report.past_count ? "more than " : "",
                  static_cast<unsigned long long>(report.bytes), report.bytes == 1 ? "byte" : "bytes");
    return text;
}

std::string descriptor_text(DescriptorBytes descriptor)
{
    constexpr std::size_t BYTES_A_LINE = 16;
    std::string text;
    for (std::size_t at = 0; at < descriptor.size(); at += BYTES_A_LINE) {
        const std::size_t n = std::min(BYTES_A_LINE, descriptor.size() - at);
        const std::size_t end = text.size();
        text.resize(end + 3 * n);
        hex_columns(descriptor.data() + at, n, &text[end]);
        text += '\n';
    }
    const DecodedDescriptor d = decode_report_descriptor(descriptor);
    for (const std::string &item : d.items)
        text += item + '\n';
    for (const ReportLength &r : d.reports)
        text += report_length_line(r) + '\n';
    return text;
}
