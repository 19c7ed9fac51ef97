// SPDX-License-Identifier: MIT
// JSON strings and objects: every byte string comes out as JSON a strict
// parser takes, valid UTF-8 comes back as itself, and what is not comes
// back in the form --serial= reads, so that every value can be given back.
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "finding/sysfs.h"
#include "text/values.h"
#include "text/json.h"
#include "output/json_objects.h"
#include "serial_text.h"
#include "strict_json.h"

namespace {

using strict_json::Value;

// Whether raw is valid UTF-8, asked of the test's own parser: its ASCII
// bytes are made harmless letters, and the rest must read as a string.
bool valid_utf8(const std::string &raw)
{
    std::string letters = raw;
    for (char &c : letters)
        if (static_cast<unsigned char>(c) < 0x80)
            c = 'a';
    try {
        strict_json::parse("\"" + letters + "\"");
        return true;
    } catch (const std::runtime_error &) {
        return false;
    }
}

bool holds_escape_look(const std::string &raw)
{
    for (std::size_t i = 0; i < raw.size(); ++i)
        if (begins_byte_form(raw, i))
            return true;
    return false;
}

// What a value must satisfy, whatever its bytes.
void expect_survives(const std::string &raw)
{
    const std::string out = json_value(raw);
    SCOPED_TRACE("raw value, escaped for this trace: " + encode_value(raw) + "  written: " + out);
    for (const char c : out) {
        const auto b = static_cast<unsigned char>(c);
        ASSERT_TRUE(b >= 0x20 && b != 0x7f) << "a raw control byte in the output";
    }
    Value v;
    ASSERT_NO_THROW(v = strict_json::parse(out));
    ASSERT_EQ(v.kind, Value::Kind::String);
    if (valid_utf8(raw) && !holds_escape_look(raw)) {
        EXPECT_EQ(v.text, raw) << "valid UTF-8 must come back as itself";
    }
    if (raw.find('\0') == std::string::npos) {
        std::string back;
        ASSERT_TRUE(decode_value(for_serial_option(v.text), back));
        EXPECT_EQ(back, raw);
    }
}

TEST(JsonString, EscapesAsJsonAndLongListingDo)
{
    struct Row {
        std::string raw;
        const char *written;
    };
    for (const Row &r : {
             Row{"", "\"\""},
             Row{"QL-0001", "\"QL-0001\""},
             Row{"a b/c", "\"a b/c\""},
             Row{"say \"hi\"", "\"say \\\"hi\\\"\""},
             Row{"back\\slash", "\"back\\\\slash\""},
             Row{"\\", "\"\\\\\""},
             Row{"\\x4", "\"\\\\x4\""},
             Row{"\\xg1", "\"\\\\xg1\""},
             // Read back, this would be a byte of its own: the backslash
             // takes the long listing's form, either case of digit.
             Row{"\\x41", "\"\\\\x5cx41\""},
             Row{"\\xfF", "\"\\\\x5cxfF\""},
             Row{"\n\t\r", "\"\\n\\t\\r\""},
             Row{std::string("\0", 1), "\"\\u0000\""},
             Row{"\x01\x08\x0c\x1b\x1f", "\"\\u0001\\u0008\\u000c\\u001b\\u001f\""},
             Row{"\x7f", "\"\\u007f\""},
             Row{"caf\xc3\xa9", "\"caf\xc3\xa9\""},
             Row{"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
             Row{"\xc2\x80\xc2\x9f\xc2\xa0", "\"\\u0080\\u009f\xc2\xa0\""},
             Row{"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
             Row{"\xff", "\"\\\\xff\""},
             Row{"a\xc3", "\"a\\\\xc3\""},
             Row{"\xe2\x82" "A", "\"\\\\xe2\\\\x82A\""},
             Row{"\xc0\x80", "\"\\\\xc0\\\\x80\""},
             Row{"\xe0\x9f\xbf", "\"\\\\xe0\\\\x9f\\\\xbf\""},
             Row{"\xed\xa0\x80", "\"\\\\xed\\\\xa0\\\\x80\""},
             Row{"\xf4\x90\x80\x80", "\"\\\\xf4\\\\x90\\\\x80\\\\x80\""},
             Row{"\xf5\x80", "\"\\\\xf5\\\\x80\""},
             Row{"\x80\xbf", "\"\\\\x80\\\\xbf\""},
         }) {
        EXPECT_EQ(json_value(r.raw), r.written) << encode_value(r.raw);
        expect_survives(r.raw);
        // The tool's own text differs only where a backslash looks like a
        // byte written out.
        if (!holds_escape_look(r.raw)) {
            EXPECT_EQ(json_string(r.raw), r.written) << encode_value(r.raw);
        }
    }
    // The tool's own text keeps its backslashes as they are (a message
    // goes through json_value, as a value does).
    EXPECT_EQ(json_string("serial=a\\x22b\n"), "\"serial=a\\\\x22b\\n\"");
    EXPECT_EQ(strict_json::parse(json_string("a\\x5c\xff")).text, "a\\x5c\\xff");
}

TEST(JsonString, Utf8LengthKeepsToTheValidForms)
{
    struct Row {
        std::string text;
        std::size_t n;
    };
    for (const Row &r : {Row{"", 0}, Row{"a", 1}, Row{std::string("\0", 1), 1}, Row{"\x7f", 1}, Row{"\xc2\x80", 2},
                         Row{"\xdf\xbf", 2}, Row{"\xe0\xa0\x80", 3}, Row{"\xed\x9f\xbf", 3}, Row{"\xee\x80\x80", 3},
                         Row{"\xef\xbf\xbf", 3}, Row{"\xf0\x90\x80\x80", 4}, Row{"\xf4\x8f\xbf\xbf", 4},
                         Row{"\xf3\xbf\xbf\xbfz", 4},
                         // Not the start of a character.
                         Row{"\x80", 0}, Row{"\xbf", 0}, Row{"\xc0\xaf", 0}, Row{"\xc1\xbf", 0}, Row{"\xc2", 0},
                         Row{"\xc2\x41", 0}, Row{"\xc2\xc0", 0}, Row{"\xe0\x80\x80", 0}, Row{"\xe0\xa0", 0},
                         Row{"\xed\xa0\x80", 0}, Row{"\xed\xbf\xbf", 0}, Row{"\xe1\x80\x41", 0},
                         Row{"\xf0\x8f\xbf\xbf", 0}, Row{"\xf4\x90\x80\x80", 0}, Row{"\xf1\x80\x80", 0},
                         Row{"\xf5\x80\x80\x80", 0}, Row{"\xf8\x88\x80\x80\x80", 0}, Row{"\xfe", 0}, Row{"\xff", 0}}) {
        EXPECT_EQ(utf8_length(r.text), r.n) << encode_value(r.text);
    }
}

TEST(JsonString, EveryShortByteStringSurvives)
{
    for (int a = 0; a < 256; ++a) {
        expect_survives(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b)
            expect_survives(std::string{static_cast<char>(a), static_cast<char>(b)});
        if (::testing::Test::HasFailure())
            return;
    }
}

TEST(JsonString, MixedHostileStringsSurvive)
{
    // Bytes that take every path: quote, backslash and x, hex digits,
    // controls, DEL, lead and continuation bytes of each length, bytes no
    // UTF-8 has.
    const std::string alphabet = std::string("\"\\xX0aF9g \n\t\x01\x1f\x7f") +
                                 "\x80\x85\x9f\xa0\xbf\xc2\xc3\xdf\xe0\xe2\xed\xef\xf0\xf4\xf5\xff";
    std::mt19937 rng(33);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(1, 12);
    for (int i = 0; i < 20000 && !::testing::Test::HasFailure(); ++i) {
        std::string raw;
        for (int n = length(rng); n > 0; --n)
            raw += alphabet[pick(rng)];
        expect_survives(raw);
    }
}

TEST(JsonObjects, KeysInTheirOrderWithTypeFirst)
{
    DeviceFacts facts;
    facts.serial = "S\"1\\";
    facts.driver = "usbhid";
    facts.manufacturer = "caf\xc3\xa9\xff";
    const std::string line = device_object("vid_0acd:pid_0520:bus_3:device_12", 0x0acd, 0x52, 3, 12, "3-1.2", facts);
    EXPECT_EQ(line,
              "{\"type\":\"device\",\"name\":\"vid_0acd:pid_0520:bus_3:device_12\",\"vid\":\"0acd\",\"pid\":\"0052\","
              "\"bus\":3,\"device\":12,\"port\":\"3-1.2\",\"serial\":\"S\\\"1\\\\\",\"driver\":\"usbhid\","
              "\"hidraw\":null,\"manufacturer\":\"caf\xc3\xa9\\\\xff\",\"product\":null}\n");
    const Value v = strict_json::parse(line.substr(0, line.size() - 1));
    EXPECT_EQ(v.keys(), (std::vector<std::string>{"type", "name", "vid", "pid", "bus", "device", "port", "serial",
                                                  "driver", "hidraw", "manufacturer", "product"}));
    EXPECT_EQ(v.at("serial").string(), "S\"1\\");
    EXPECT_EQ(v.at("bus").integer(), 3);
    EXPECT_TRUE(v.at("hidraw").is_null());

    EXPECT_TRUE(strict_json::parse(device_object("x", 0xffff, 0, 0, 0, "", DeviceFacts{})).at("port").is_null());
    EXPECT_EQ(strict_json::parse(device_object("x", 0xffff, 0, 0, 0, "", DeviceFacts{})).at("vid").string(), "ffff");
}

// With the report descriptor in the facts (--descriptor), its bytes and
// reports follow; a report longer than 64 bits can count has bytes null,
// and a device with none has both null.
TEST(JsonObjects, DeviceWithItsReportDescriptor)
{
    DeviceFacts facts;
    facts.descriptor.emplace();
    facts.descriptor->bytes = {0x85, 0x02, 0x75, 0x08, 0x95, 0x08, 0xb1, 0x02, 0x85, 0x03, 0x77, 0xff, 0xff,
                               0xff, 0xff, 0x97, 0xff, 0xff, 0xff, 0xff, 0x81, 0x02, 0x81, 0x02};
    const std::string line = device_object("x", 1, 2, 3, 4, "3-1", facts);
    const std::string tail = "\"product\":null,\"descriptor\":\"85 02 75 08 95 08 b1 02 85 03 77 ff ff ff ff 97 ff ff ff "
                             "ff 81 02 81 02\",\"reports\":[{\"kind\":\"input\",\"id\":3,\"bytes\":null},"
                             "{\"kind\":\"feature\",\"id\":2,\"bytes\":9}]}\n";
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
    EXPECT_NO_THROW(strict_json::parse(line.substr(0, line.size() - 1)));

    facts.descriptor->bytes.clear();
    facts.descriptor->absent = "no driver is bound to interface 0";
    const Value none = strict_json::parse(device_object("x", 1, 2, 3, 4, "3-1", facts));
    EXPECT_TRUE(none.at("descriptor").is_null());
    EXPECT_TRUE(none.at("reports").is_null());
}

TEST(JsonObjects, ReportRecordAndEnd)
{
    const unsigned char report[REPORT_LEN] = {0x15, 0, 0xab, 0, 0, 0, 0, 0x0f};
    EXPECT_EQ(report_object("R", report),
              "{\"type\":\"report\",\"reader\":\"R\",\"report\":\"15 00 ab 00 00 00 00 0f\"}\n");

    const unsigned char value[] = {0x41, 0x22, 0x5c, 0x20, 0x7f, 0xe9, 0x21, 0x7e};
    EXPECT_EQ(record_object("R", 0xfe, value, sizeof value),
              "{\"type\":\"record\",\"reader\":\"R\",\"id\":254,\"value\":\"41 22 5c 20 7f e9 21 7e\","
              "\"text\":\"A\\\"\\\\??" "?!~\"}\n");
    EXPECT_EQ(record_object("R", 1, nullptr, 0), "{\"type\":\"record\",\"reader\":\"R\",\"id\":1,\"value\":\"\","
                                                 "\"text\":\"\"}\n");

    EXPECT_EQ(end_object("R", 0, {}), "{\"type\":\"end\",\"reader\":\"R\",\"status\":0,\"messages\":[]}\n");
    EXPECT_EQ(end_object("", 252, {"Device not found: vid_0acd:pid_0520\n", "Fail to re-attach kernel driver with code -5"}),
              "{\"type\":\"end\",\"reader\":null,\"status\":252,\"messages\":[\"Device not found: "
              "vid_0acd:pid_0520\\n\",\"Fail to re-attach kernel driver with code -5\"]}\n");
}

}  // namespace
