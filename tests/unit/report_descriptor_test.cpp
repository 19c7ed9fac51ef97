// SPDX-License-Identifier: MIT
// Report descriptors decoded: the boot keyboard and mouse of HID 1.11's
// Appendix B, a vendor page device with Feature reports of several IDs,
// and descriptors no device should send.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "decoders/report_descriptor.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Lines = std::vector<std::string>;

// One row of the table behind DecodesLineByLine: the input and the exact output wanted for it. The
// cases are brace-initialised by position, so the order of the fields matters. Swapping items and
// reports would still compile, as both are Lines.
struct DescriptorCase {
    // Becomes part of the gtest test name through case_name, so it must be non-empty, made of
    // letters, digits and underscores, and unique within its instantiation.
    const char *name;
    Bytes bytes;
    // One line for each decoded item, in input order, with two spaces of indent for each
    // collection open around it. End Collection stands level with the Collection it closes, and at
    // the margin when there is none to close. A cut item at the end counts as one line too.
    Lines items;
    // Ordered Input, Output, Feature, then by ascending ID, whatever order the items came in:
    // PushThenPop meets ID 2 first but lists 1 first. The length is the sum of size times count in
    // bits, rounded up to bytes, plus one byte for a nonzero ID. The keyboard's Input is 8*1 + 1*8
    // + 6*8 = 64 bits, so 8 bytes; PushThenPop's report 1 has no bits, so its 1 byte is the ID
    // alone. A report is listed as soon as an item names it, even at 0 bytes.
    Lines reports; // the summary lines
};

// A failing case is named, not dumped.
void PrintTo(const DescriptorCase &c, std::ostream *os) { *os << c.name; }

// The result must not point back into the bytes: EveryCutOfTheKeyboardDecodesWhatItHolds passes a
// temporary vector and reads the result after that vector is gone.
DecodedDescriptor decode(const Bytes &bytes)
{
    // For an empty vector data() may be null, so the Empty case also checks that a size of 0 is
    // enough to keep the decoder from reading.
    return decode_report_descriptor(DescriptorBytes(bytes.data(), bytes.size()));
}

// Keeps the decoder's own order and does not sort, so a change in the order of d.reports fails the
// comparison in DecodesLineByLine.
Lines summary(const DecodedDescriptor &d)
{
    Lines lines;
    for (const ReportLength &r : d.reports)
        lines.push_back(report_length_line(r));
    return lines;
}

// Line by line, so that a difference names its line.
void expect_lines(const Lines &got, const Lines &want, const char *what)
{
    for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i)
        EXPECT_EQ(i < got.size() ? got[i] : "(no line)", i < want.size() ? want[i] : "(no line)")
            << what << " line " << i + 1;
}

// Holds no state. The plain TESTs below share its name without clashing, because the parameterised
// tests run under prefixed suite names such as Devices/Descriptor, and gtest asks for a single
// fixture class per suite name.
class Descriptor : public testing::TestWithParam<DescriptorCase> {};

TEST_P(Descriptor, DecodesLineByLine)
{
    const DescriptorCase &c = GetParam();
    const DecodedDescriptor d = decode(c.bytes);
    expect_lines(d.items, c.items, "item");
    // Reached even when the item lines differ, so one run shows whether a fault is in the items,
    // the lengths or both.
    expect_lines(summary(d), c.reports, "summary");
}

// Without this the cases would be numbered by position. With it a failure reads
// Devices/Descriptor.DecodesLineByLine/BootKeyboard, and the name can be used in a filter.
std::string case_name(const testing::TestParamInfo<DescriptorCase> &info) { return info.param.name; }

// HID 1.11, Appendix B.1: the boot protocol keyboard.
const DescriptorCase KEYBOARD = {
    "BootKeyboard",
    {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01,
     0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
     0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
     0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xc0},
    {"Usage Page (Generic Desktop)",
     "Usage (0x06)",
     "Collection (Application)",
     "  Usage Page (Keyboard/Keypad)",
     "  Usage Minimum (0xE0)",
     "  Usage Maximum (0xE7)",
     "  Logical Minimum (0)",
     "  Logical Maximum (1)",
     "  Report Size (1)",
     "  Report Count (8)",
     "  Input (Data,Var,Abs)",
     "  Report Count (1)",
     "  Report Size (8)",
     "  Input (Cnst,Ary,Abs)",
     "  Report Count (5)",
     "  Report Size (1)",
     "  Usage Page (LED)",
     "  Usage Minimum (0x01)",
     "  Usage Maximum (0x05)",
     "  Output (Data,Var,Abs)",
     "  Report Count (1)",
     "  Report Size (3)",
     "  Output (Cnst,Ary,Abs)",
     "  Report Count (6)",
     "  Report Size (8)",
     "  Logical Minimum (0)",
     "  Logical Maximum (101)",
     "  Usage Page (Keyboard/Keypad)",
     "  Usage Minimum (0x00)",
     "  Usage Maximum (0x65)",
     "  Input (Data,Ary,Abs)",
     "End Collection"},
    {"Input report 0: 8 bytes", "Output report 0: 1 byte"},
};

// HID 1.11, Appendix B.2: the boot protocol mouse.
const DescriptorCase MOUSE = {
    "BootMouse",
    {0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15,
     0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01, 0x05, 0x01,
     0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xc0, 0xc0},
    {"Usage Page (Generic Desktop)",
     "Usage (0x02)",
     "Collection (Application)",
     "  Usage (0x01)",
     "  Collection (Physical)",
     "    Usage Page (Button)",
     "    Usage Minimum (0x01)",
     "    Usage Maximum (0x03)",
     "    Logical Minimum (0)",
     "    Logical Maximum (1)",
     "    Report Count (3)",
     "    Report Size (1)",
     "    Input (Data,Var,Abs)",
     "    Report Count (1)",
     "    Report Size (5)",
     "    Input (Cnst,Ary,Abs)",
     "    Usage Page (Generic Desktop)",
     "    Usage (0x30)",
     "    Usage (0x31)",
     "    Logical Minimum (-127)",
     "    Logical Maximum (127)",
     "    Report Size (8)",
     "    Report Count (2)",
     "    Input (Data,Var,Rel)",
     "  End Collection",
     "End Collection"},
    {"Input report 0: 3 bytes"},
};

// A vendor page device: Feature reports of several IDs and sizes, one of
// them of bits, and an Input and an Output report sharing an ID.
const DescriptorCase VENDOR = {
    "VendorFeatureReports",
    {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x85, 0x01, 0x95,
     0x03, 0x09, 0x02, 0xb1, 0x02, 0x85, 0x02, 0x95, 0x08, 0x09, 0x03, 0xb1, 0x02, 0x85, 0x03, 0x96, 0x00,
     0x01, 0x09, 0x04, 0xb2, 0x02, 0x01, 0x85, 0x04, 0x75, 0x01, 0x95, 0x04, 0x09, 0x05, 0xb1, 0x02, 0xb1,
     0x03, 0x85, 0x05, 0x75, 0x08, 0x95, 0x02, 0x09, 0x06, 0x81, 0x02, 0x09, 0x07, 0x91, 0x82, 0xc0},
    {"Usage Page (Vendor Defined 0xFF00)",
     "Usage (0x01)",
     "Collection (Application)",
     "  Logical Minimum (0)",
     "  Logical Maximum (255)",
     "  Report Size (8)",
     "  Report ID (1)",
     "  Report Count (3)",
     "  Usage (0x02)",
     "  Feature (Data,Var,Abs)",
     "  Report ID (2)",
     "  Report Count (8)",
     "  Usage (0x03)",
     "  Feature (Data,Var,Abs)",
     "  Report ID (3)",
     "  Report Count (256)",
     "  Usage (0x04)",
     "  Feature (Data,Var,Abs,Buf)",
     "  Report ID (4)",
     "  Report Size (1)",
     "  Report Count (4)",
     "  Usage (0x05)",
     "  Feature (Data,Var,Abs)",
     "  Feature (Cnst,Var,Abs)",
     "  Report ID (5)",
     "  Report Size (8)",
     "  Report Count (2)",
     "  Usage (0x06)",
     "  Input (Data,Var,Abs)",
     "  Usage (0x07)",
     "  Output (Data,Var,Abs,Vol)",
     "End Collection"},
    {"Input report 5: 3 bytes", "Output report 5: 3 bytes", "Feature report 1: 4 bytes", "Feature report 2: 9 bytes",
     "Feature report 3: 257 bytes", "Feature report 4: 2 bytes"},
};

// Lengths worked out by hand: the mouse's Input is 3*1 + 1*5 + 2*8 = 24 bits, so 3 bytes with no
// ID. The vendor's Feature report 3 takes its count from two little-endian bytes, 0x00 0x01 = 256,
// and the ID byte makes it 257. Report 4 has two fields of 4 bits, so 1 byte and the ID. Logical
// limits are signed, as the mouse's 0x81 = -127 shows, which is why the vendor's 255 takes two
// bytes.
INSTANTIATE_TEST_SUITE_P(Devices, Descriptor, testing::Values(KEYBOARD, MOUSE, VENDOR), case_name);

// What no device should send decodes as far as it goes, and every byte of
// it is told.
INSTANTIATE_TEST_SUITE_P(
    Hostile, Descriptor,
    testing::Values(
        DescriptorCase{"Empty", {}, {}, {}},
        DescriptorCase{
            "TruncatedShortItem", {0x09, 0x01, 0x26, 0xff}, {"Usage (0x01)", "Truncated item 0x26 (2 of 3 bytes)"}, {}},
        DescriptorCase{"TruncatedFourByteItem", {0x27, 0x01, 0x02}, {"Truncated item 0x27 (3 of 5 bytes)"}, {}},
        DescriptorCase{
            "LongItem", {0xfe, 0x02, 0x10, 0xaa, 0xbb, 0xc0}, {"Long Item (tag 0x10, 2 bytes)", "End Collection"}, {}},
        DescriptorCase{"LongItemPrefixAlone", {0xfe}, {"Truncated item 0xFE (1 of 3 bytes)"}, {}},
        DescriptorCase{"LongItemCutInItsData", {0xfe, 0x05, 0x10, 0x01}, {"Truncated item 0xFE (4 of 8 bytes)"}, {}},
        // A pushed state is the one Pop brings back: report 1 of no bits.
        DescriptorCase{"PushThenPop",
                       {0x85, 0x01, 0xa4, 0x85, 0x02, 0x75, 0x08, 0x95, 0x01, 0xb1, 0x02, 0xb4, 0xb1, 0x02},
                       {"Report ID (1)", "Push", "Report ID (2)", "Report Size (8)", "Report Count (1)",
                        "Feature (Data,Var,Abs)", "Pop", "Feature (Data,Var,Abs)"},
                       {"Feature report 1: 1 byte", "Feature report 2: 2 bytes"}},
        DescriptorCase{"PushWithoutPop",
                       {0xa4, 0xa4, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02},
                       {"Push", "Push", "Report Size (8)", "Report Count (4)", "Input (Data,Var,Abs)"},
                       {"Input report 0: 4 bytes"}},
        DescriptorCase{"PopWithoutPush",
                       {0x75, 0x08, 0xb4, 0x95, 0x01, 0x81, 0x02},
                       {"Report Size (8)", "Pop", "Report Count (1)", "Input (Data,Var,Abs)"},
                       {"Input report 0: 1 byte"}},
        DescriptorCase{"CollectionNeverEnded",
                       {0xa1, 0x01, 0xa1, 0x02, 0x09, 0x01},
                       {"Collection (Application)", "  Collection (Logical)", "    Usage (0x01)"},
                       {}},
        DescriptorCase{"EndCollectionWithoutCollection",
                       {0xc0, 0xa1, 0x00, 0xc0, 0xc0, 0x09, 0x01},
                       {"End Collection", "Collection (Physical)", "End Collection", "End Collection", "Usage (0x01)"},
                       {}},
        // (2^32 - 1) * (2^32 - 1) bits fit in 64 bits; twice that does not.
        DescriptorCase{
            "SizesPast32Bits",
            {0x77, 0xff, 0xff, 0xff, 0xff, 0x97, 0xff, 0xff, 0xff, 0xff, 0x81, 0x02, 0x85, 0x01, 0xb1, 0x02, 0xb1,
             0x02},
            {"Report Size (4294967295)", "Report Count (4294967295)", "Input (Data,Var,Abs)", "Report ID (1)",
             "Feature (Data,Var,Abs)", "Feature (Data,Var,Abs)"},
            {"Input report 0: 2305843008139952129 bytes", "Feature report 1: more than 2305843009213693953 bytes"}},
        DescriptorCase{"Unknown",
                       {0xc5, 0x01, 0xf0, 0x00, 0x69, 0x07, 0x05, 0x13, 0x07, 0x01, 0x00, 0x01,
                        0x00, 0xa1, 0x07, 0xa1, 0x80, 0xa2, 0x00, 0x01, 0xc0, 0xc0, 0xc0},
                       {"Item 0xC5 (0x01)", "Item 0xF0", "Item 0x00", "Item 0x69 (0x07)", "Usage Page (0x0013)",
                        "Usage Page (0x00010001)", "Collection (0x07)", "  Collection (Vendor Defined 0x80)",
                        "    Collection (0x0100)", "    End Collection", "  End Collection", "End Collection"},
                       {}},
        DescriptorCase{"EveryMainItemBit",
                       {0x82, 0xff, 0x01, 0x92, 0xff, 0x03, 0xb3, 0x00, 0x00, 0x01, 0x00, 0x81, 0x80},
                       {"Input (Cnst,Var,Rel,Wrap,NLin,NPrf,Null,Buf,0x80)",
                        "Output (Cnst,Var,Rel,Wrap,NLin,NPrf,Null,Vol,Buf,0x0200)", "Feature (Data,Ary,Abs,0x00010000)",
                        "Input (Data,Ary,Abs,0x80)"},
                       {"Input report 0: 0 bytes", "Output report 0: 0 bytes", "Feature report 0: 0 bytes"}},
        DescriptorCase{"GlobalAndLocalItems",
                       {0x35, 0x00, 0x46, 0x10, 0x27, 0x55, 0x0e, 0x55, 0x03, 0x56, 0x00, 0x80, 0x65, 0x11,
                        0x66, 0x01, 0x10, 0x39, 0x02, 0x49, 0x01, 0x59, 0x03, 0x79, 0x04, 0x89, 0x01, 0x99,
                        0x05, 0xa9, 0x01, 0xa9, 0x00, 0xa9, 0x02, 0x0b, 0x01, 0x00, 0x0d, 0x00},
                       {"Physical Minimum (0)", "Physical Maximum (10000)", "Unit Exponent (-2)", "Unit Exponent (3)",
                        "Unit Exponent (-32768)", "Unit (0x11)", "Unit (0x1001)", "Designator Index (2)",
                        "Designator Minimum (1)", "Designator Maximum (3)", "String Index (4)", "String Minimum (1)",
                        "String Maximum (5)", "Delimiter (Open)", "Delimiter (Close)", "Delimiter (0x02)",
                        "Usage (0x000D0001)"},
                       {}},
        // A report ID of 0 has no ID byte on the wire.
        DescriptorCase{"ReportIdZero",
                       {0x85, 0x00, 0x75, 0x08, 0x95, 0x02, 0xb1, 0x02},
                       {"Report ID (0)", "Report Size (8)", "Report Count (2)", "Feature (Data,Var,Abs)"},
                       {"Feature report 0: 2 bytes"}}),
    case_name);

TEST(Descriptor, NestingPastTheIndentLimitStaysAtIt)
{
    Bytes bytes;
    // Each pair of bytes opens one more Logical collection and none is closed, so the depth ends 8
    // past the limit.
    for (int i = 0; i < DESCRIPTOR_INDENT_MAX + 8; ++i)
        bytes.insert(bytes.end(), {0xa1, 0x02});
    // An item inside the innermost collection, whose indent would be 2 * (DESCRIPTOR_INDENT_MAX +
    // 8) spaces if nothing held it back.
    bytes.insert(bytes.end(), {0x09, 0x01});
    const DecodedDescriptor d = decode(bytes);
    // The DESCRIPTOR_INDENT_MAX + 8 collections and the one Usage. It is an ASSERT because the
    // checks below index into items and call back().
    ASSERT_EQ(d.items.size(), static_cast<std::size_t>(DESCRIPTOR_INDENT_MAX + 9));
    // Item k, counted from 0, has k collections open around it. This one is still under the limit
    // and must show its full depth, so a limit that set in too early fails here. Were the limit 4,
    // item 3 would have 6 spaces, and the Usage, 12 deep, would have 8.
    EXPECT_EQ(d.items[DESCRIPTOR_INDENT_MAX - 1],
              std::string(2 * (DESCRIPTOR_INDENT_MAX - 1), ' ') + "Collection (Logical)");
    EXPECT_EQ(d.items.back(), std::string(2 * DESCRIPTOR_INDENT_MAX, ' ') + "Usage (0x01)");
}

// Every cut of a real descriptor decodes the items before the cut as they
// were, and tells of the item it cuts. The keyboard's items are of two
// bytes each but the last.
TEST(Descriptor, EveryCutOfTheKeyboardDecodesWhatItHolds)
{
    // The yardstick for every cut below. Its own lines are checked by the BootKeyboard case, so
    // here only agreement with it matters.
    const DecodedDescriptor whole = decode(KEYBOARD.bytes);
    // The full length is left out, being whole itself. The longest cut, 62 of 63 bytes, drops just
    // the one-byte End Collection, so the items before any cut are all two bytes long.
    for (std::size_t cut = 0; cut < KEYBOARD.bytes.size(); ++cut) {
        const DecodedDescriptor d = decode(Bytes(KEYBOARD.bytes.begin(), KEYBOARD.bytes.begin() + cut));
        // At cut 7 this gives 3 whole items, and cut % 2 adds one line for the lone prefix 0x05,
        // so 4 lines are wanted. At an even cut nothing is split and no extra line may appear.
        const std::size_t items = cut / 2;
        // Must stop the test on a mismatch, since the loop below indexes items up to this count
        // and back() needs at least one line.
        ASSERT_EQ(d.items.size(), items + cut % 2) << "cut at " << cut;
        // Compares whole lines, indent included: an item's text and depth may depend on what came
        // before it, never on what was cut off after it.
        for (std::size_t i = 0; i < items; ++i)
            EXPECT_EQ(d.items[i], whole.items[i]) << "cut at " << cut;
        if (cut % 2 != 0) {
            // Searches within the line instead of comparing its start, so an indent in front of
            // the text does no harm when the cut falls inside the collection.
            EXPECT_NE(d.items.back().find("Truncated item 0x"), std::string::npos) << d.items.back();
        }
    }
}

// 4 KiB of random bytes, many times over: lines of printable text, no more
// of them than the bytes.
TEST(Descriptor, RandomBytesGivePrintableLines)
{
    // The seed is fixed and the standard defines the output of mt19937, so each run sees the same
    // bytes and a failure can be repeated. It is created outside the loop, as otherwise all rounds
    // would decode the same 4096 bytes.
    std::mt19937 random(40);
    for (int round = 0; round < 100; ++round) {
        Bytes bytes(4096);
        // Keeps the low 8 bits of each 32-bit number: 0x12345678 gives 0x78.
        for (unsigned char &b : bytes)
            b = static_cast<unsigned char>(random());
        const DecodedDescriptor d = decode(bytes);
        // Every item uses up at least its prefix byte, so 4096 one-byte items are the most there
        // can be. More lines would mean that some byte was decoded twice.
        ASSERT_LE(d.items.size(), bytes.size());
        for (const std::string &line : d.items) {
            ASSERT_FALSE(line.empty());
            // The range is spelt out so that it does not depend on the locale. It also rejects
            // bytes from 0x80 up where char is signed, as they are negative and so below the
            // space.
            for (char c : line)
                ASSERT_TRUE(c >= ' ' && c <= '~') << line;
        }
        // The right lengths are not known for random input, so this asks just that each report can
        // be put into words, however large its sizes and counts came out.
        for (const ReportLength &r : d.reports)
            ASSERT_FALSE(report_length_line(r).empty());
    }
}

} // namespace
