// SPDX-License-Identifier: MIT
// Port paths and the \xHH form of long-listing values: what is refused, and
// that every value written comes back as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "finding/sysfs.h"
#include "text/values.h"

namespace {

// Drives port paths and listing values from text to parsed form and back, and feeds in malformed
// text that has to be refused with the output argument unchanged. Paths pass through
// parse_port_path and port_path_text, values through encode_value and decode_value. The last test
// puts both forms into the one string that criteria_text builds.
TEST(PortPath, ReadsTheKernelsNames)
{
    struct Row {
        const char *text;
        int bus;
        std::vector<int> ports;
    };
    for (const Row &r : {Row{"1-2", 1, {2}}, Row{"2-1.4", 2, {1, 4}}, Row{"255-255", 255, {255}},
                         Row{"3-1.2.3.4.5.6.7", 3, {1, 2, 3, 4, 5, 6, 7}}, Row{"10-100.20", 10, {100, 20}}}) {
        PortPath p;
        ASSERT_TRUE(parse_port_path(r.text, p)) << r.text;
        EXPECT_EQ(p.bus, r.bus) << r.text;
        // A wrong depth ends the test here, because the loop below indexes p.ports by the expected
        // count.
        ASSERT_EQ(p.depth, static_cast<int>(r.ports.size())) << r.text;
        for (std::size_t i = 0; i < r.ports.size(); ++i)
            EXPECT_EQ(p.ports[i], r.ports[i]) << r.text;
        EXPECT_EQ(port_path_text(p), r.text);
    }
}

TEST(PortPath, RefusesWhatIsNotOne)
{
    // Bus and port numbers run from 1 to 255 with no sign or leading zero, and at most seven ports
    // follow the bus: 1-1.2.3.4.5.6.7.8 has eight and is refused.
    for (const char *text : {"", "x", "1", "1-", "-2", "1-02", "01-2", "0-1", "1-0", "256-1", "1-256", "1-1000",
                             "1-2.", "1-.2", "1-2..3", "1-2-3", "1-1.2.3.4.5.6.7.8", "1-2 ", " 1-2", "+1-2", "1-+2",
                             "usb1", "1-2:1.0", "1-2.4x"}) {
        PortPath p;
        p.bus = 9;
        EXPECT_FALSE(parse_port_path(text, p)) << '"' << text << '"';
        EXPECT_EQ(p.bus, 9) << "a refused path left its mark: " << text;
    }
}

TEST(Values, EncodedSoThatALineSplitsOnSpaces)
{
    struct Row {
        std::string raw;
        const char *written;
    };
    for (const Row &r : {Row{"", "-"}, Row{"-", "\\x2d"}, Row{"--", "--"}, Row{"QL-0001", "QL-0001"},
                         Row{"a b", "a\\x20b"}, Row{"back\\slash", "back\\x5cslash"}, Row{"\"q'", "\\x22q\\x27"},
                         Row{"caf\xc3\xa9", "caf\\xc3\\xa9"}, Row{"\x7f\x01\t\n", "\\x7f\\x01\\x09\\x0a"},
                         Row{"~!", "\\x7e\\x21"},
                         // What a shell acts on, so that a value pasted inside single
                         // quotes is taken as it stands; the rest of ASCII's
                         // punctuation is left as it is.
                         Row{"!\"#$&'()*;<>?[]^`{|}~",
                             "\\x21\\x22\\x23\\x24\\x26\\x27\\x28\\x29\\x2a\\x3b\\x3c\\x3e\\x3f\\x5b\\x5d\\x5e\\x60\\x7b\\x7c\\x7d\\x7e"},
                         Row{"$(id)", "\\x24\\x28id\\x29"}, Row{"%+,-./:=@_", "%+,-./:=@_"}}) {
        EXPECT_EQ(encode_value(r.raw), r.written) << r.raw;
        std::string back;
        ASSERT_TRUE(decode_value(r.written, back)) << r.written;
        // "-" is no value at all: it has no raw text to come back to.
        if (!r.raw.empty()) {
            EXPECT_EQ(back, r.raw) << r.written;
        }
    }
}

TEST(Values, DecodeTakesRawBytesAndBothCases)
{
    std::string v;
    ASSERT_TRUE(decode_value("a b\\x5C\\x2d", v));
    EXPECT_EQ(v, "a b\\-");
    // A backslash has to start a complete \xHH, so even a doubled one is refused, and \x00 is
    // refused although its digits are valid.
    for (const char *bad : {"\\", "a\\", "\\x", "\\x4", "\\x4g", "\\y41", "\\\\", "\\x00", "ok\\x0"}) {
        v = "kept";
        EXPECT_FALSE(decode_value(bad, v)) << bad;
        EXPECT_EQ(v, "kept") << bad;
    }
}

TEST(Criteria, TextNamesOnlyWhatWasGiven)
{
    Criteria c;
    EXPECT_EQ(criteria_text(c), "");
    ASSERT_TRUE(parse_port_path("1-2.4", c.port));
    EXPECT_EQ(criteria_text(c), " port=1-2.4");
    c.has_serial = true;
    c.serial = "a b";
    EXPECT_EQ(criteria_text(c), " port=1-2.4 serial=a\\x20b");
    // A default PortPath counts as no port given; the serial has its own has_serial flag and
    // stays.
    c.port = PortPath{};
    EXPECT_EQ(criteria_text(c), " serial=a\\x20b");
}

} // namespace
