// SPDX-License-Identifier: MIT
// Decoding, printing and replacing settings records, on buffers allocated to
// their exact size.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "c_caller.h"
#include "records.h"
#include "decoders/settings.h"

using records::Bytes;
using records::contents;
using records::exact;
using records::List;
using records::Record;
using records::stdout_of;

namespace {

// One row of the decoding table. The test feeds buffer to parseFlock, then compares the returned
// count, the records in the list and the text printed for the whole list. The count is checked
// apart from the records, so a return value that disagrees with the list still fails.
struct ParseCase {
    const char *name;
    Bytes buffer;
    int result;
    std::vector<Record> records;
    const char *printed; // printFid(list, 0)
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as ParseCase. It makes a failing row show up by name rather than as a dump of its
// fields.
void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }

// A leading 06 is skipped, and so is one 02 directly after it; from there each record is an id
// byte, a length byte and that many value bytes. In 06 02 02 01 41 the second 02 is therefore an
// id, with length 1 and value 41. Without the 06, as in 02 01 41, the first 02 is already an id.
const ParseCase parse_cases[] = {
    {"ack_stx_then_a_record", {0x06, 0x02, 0x01, 0x02, 0x41, 0x42}, 1, {{0x01, {0x41, 0x42}}}, "FID_01=41 42  // AB\n"},
    {"stx_without_ack_is_an_id", {0x02, 0x01, 0x41}, 1, {{0x02, {0x41}}}, "FID_02=41  // A\n"},
    {"ack_without_stx", {0x06, 0x01, 0x01, 0x41}, 1, {{0x01, {0x41}}}, "FID_01=41  // A\n"},
    {"only_one_stx_is_skipped", {0x06, 0x02, 0x02, 0x01, 0x41}, 1, {{0x02, {0x41}}}, "FID_02=41  // A\n"},
    {"no_ack_no_stx", {0x10, 0x01, 0x7a}, 1, {{0x10, {0x7a}}}, "FID_10=7a  // z\n"},
    {"ack_then_zero", {0x06, 0x00, 0x05, 0x01, 0x33}, 0, {}, ""},
    {"ends_at_zero_id", {0x06, 0x02, 0x05, 0x01, 0x33, 0x00}, 1, {{0x05, {0x33}}}, "FID_05=33  // 3\n"},
    {"zero_id_hides_what_follows", {0x06, 0x02, 0x05, 0x01, 0x33, 0x00, 0x01, 0x07, 0x01, 0x41}, 1, {{0x05, {0x33}}},
     "FID_05=33  // 3\n"},
    {"ends_at_zero_length", {0x06, 0x02, 0x05, 0x01, 0x33, 0x07, 0x00, 0x08, 0x01, 0x41}, 1, {{0x05, {0x33}}},
     "FID_05=33  // 3\n"},
    {"only_ack", {0x06}, 0, {}, ""},
    {"only_ack_stx", {0x06, 0x02}, 0, {}, ""},
    {"records_in_buffer_order",
     {0x06, 0x02, 0x31, 0x01, 0x61, 0x32, 0x02, 0x62, 0x63, 0xff, 0x03, 0x64, 0x65, 0x66},
     3,
     {{0x31, {0x61}}, {0x32, {0x62, 0x63}}, {0xff, {0x64, 0x65, 0x66}}},
     "FID_31=61  // a\nFID_32=62 63  // bc\nFID_ff=64 65 66  // def\n"},
    {"text_column_shows_only_21_to_7e",
     {0x06, 0x02, 0x03, 0x08, 0x20, 0x21, 0x7e, 0x7f, 0x80, 0xff, 0x00, 0x0a},
     1,
     {{0x03, {0x20, 0x21, 0x7e, 0x7f, 0x80, 0xff, 0x00, 0x0a}}},
     "FID_03=20 21 7e 7f 80 ff 00 0a  // ?!~?????\n"},
    {"hex_is_lowercase", {0xab, 0x02, 0xcd, 0xef}, 1, {{0xab, {0xcd, 0xef}}}, "FID_ab=cd ef  // ??\n"},
    // Records cut short by the end of the buffer are dropped.
    {"length_byte_would_be_past_the_end", {0x06, 0x02, 0x01, 0x01, 0x41, 0x09}, 1, {{0x01, {0x41}}},
     "FID_01=41  // A\n"},
    {"value_one_byte_short", {0x06, 0x02, 0x01, 0x01, 0x41, 0x09, 0x03, 0x61, 0x62}, 1, {{0x01, {0x41}}},
     "FID_01=41  // A\n"},
    {"value_ends_at_the_end", {0x06, 0x02, 0x01, 0x01, 0x41, 0x09, 0x02, 0x61, 0x62}, 2,
     {{0x01, {0x41}}, {0x09, {0x61, 0x62}}}, "FID_01=41  // A\nFID_09=61 62  // ab\n"},
    {"only_a_length_byte_short", {0x07}, 0, {}, ""},
    {"length_ff_with_one_byte", {0x07, 0xff, 0x41}, 0, {}, ""},
    {"ack_then_lone_id", {0x06, 0x07}, 0, {}, ""},
};

class ParseTable : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, DecodesAndPrints)
{
    const ParseCase &c = GetParam();
    auto buf = exact(c.buffer);
    FLOCK *head = nullptr;
    const int n = parseFlock(buf.get(), static_cast<int>(c.buffer.size()), &head);
    // Takes ownership as soon as the parse is done, so the records are freed however the test
    // ends. head stays usable as a plain pointer while list is in scope.
    List list(head);
    EXPECT_EQ(n, c.result);
    EXPECT_EQ(contents(head), c.records);
    // stdout_of returns only the captured text, so the lambda hands printFid's own return value
    // out through this variable.
    int printed_result = 0;
    EXPECT_EQ(stdout_of([&] { printed_result = printFid(head, 0); }), c.printed);
    // -1 is expected for every row, whether or not records were printed, so it can't be read as a
    // sign of failure.
    EXPECT_EQ(printed_result, -1);
}

// Row names become part of the test names, which GoogleTest limits to letters, digits and
// underscores and requires to be unique. A new row needs a name that keeps to this.
INSTANTIATE_TEST_SUITE_P(Settings, ParseTable, testing::ValuesIn(parse_cases),
                         [](const testing::TestParamInfo<ParseCase> &p) { return std::string(p.param.name); });

TEST(ParseFlock, RefusesNoBufferAndEmptyLengthsAndClearsTheList)
{
    BYTE one = 0x06;
    // Gives head a non-null starting value, so finding nullptr afterwards proves that parseFlock
    // wrote to it.
    FLOCK stale{};
    struct {
        BYTE *settings;
        int len;
    } const refused[] = {{nullptr, 4}, {&one, 0}, {&one, -1}, {nullptr, 0}};
    for (const auto &r : refused) {
        FLOCK *head = &stale;
        EXPECT_EQ(parseFlock(r.settings, r.len, &head), -1) << r.len;
        EXPECT_EQ(head, nullptr);
    }
    // A buffer that starts with a zero id is accepted but holds no records: the result is 0 rather
    // than -1, and the list is cleared all the same.
    FLOCK *head = &stale;
    BYTE zero_id[] = {0x00, 0x01, 0x41};
    EXPECT_EQ(parseFlock(zero_id, sizeof zero_id, &head), 0);
    EXPECT_EQ(head, nullptr);
}

// Every way of cutting a reply short keeps exactly the records that are
// whole, and never reads the missing part.
TEST(ParseFlock, EveryTruncationKeepsTheWholeRecords)
{
    const Bytes reply = {0x06, 0x02, 0x01, 0x01, 0x41, 0x02, 0x03, 0x61, 0x62, 0x63, 0x03, 0x02, 0x7e, 0x7f};
    const std::vector<Record> all = {{0x01, {0x41}}, {0x02, {0x61, 0x62, 0x63}}, {0x03, {0x7e, 0x7f}}};
    // A record is whole once the buffer reaches its last value byte.
    const std::size_t record_end[] = {5, 10, 14};
    // Starts at 1 because a length of 0 is refused with -1 instead of giving a count.
    for (std::size_t len = 1; len <= reply.size(); ++len) {
        // A fresh block for each length puts the end of the allocation right at the cut, where a
        // read beyond it can be detected.
        auto buf = exact(Bytes(reply.begin(), reply.begin() + static_cast<long>(len)));
        // Counts the record ends within len. For len 9, 5 fits and 10 does not, so one record is
        // expected. The bound on whole is tested first to keep the index inside record_end.
        std::size_t whole = 0;
        while (whole < 3 && record_end[whole] <= len)
            ++whole;
        FLOCK *head = nullptr;
        const int n = parseFlock(buf.get(), static_cast<int>(len), &head);
        List list(head);
        EXPECT_EQ(n, static_cast<int>(whole)) << "length " << len;
        EXPECT_EQ(contents(head), std::vector<Record>(all.begin(), all.begin() + static_cast<long>(whole)))
            << "length " << len;
    }
}

// The longest value a reply can hold, and one past what a single stdio write
// of the value would cover, both print every byte.
TEST(ParseFlock, LongestValue)
{
    // Id 42 with length ff, the largest a length byte can state, followed by the 255 bytes 00 to
    // fe.
    Bytes reply = {0x06, 0x02, 0x42, 0xff};
    for (int i = 0; i < 255; ++i)
        reply.push_back(static_cast<BYTE>(i));
    auto buf = exact(reply);
    FLOCK *head = nullptr;
    ASSERT_EQ(parseFlock(buf.get(), static_cast<int>(reply.size()), &head), 1);
    List list(head);
    ASSERT_EQ(head->len, 255);
    std::string want = "FID_42=";
    char hex[4];
    // Each byte adds two digits and a space, which with the terminator fills hex exactly. The last
    // of these spaces and the one opening " // " make the two spaces seen before the slashes.
    for (int i = 0; i < 255; ++i) {
        std::snprintf(hex, sizeof hex, "%02x ", i);
        want += hex;
    }
    want += " // ";
    for (int i = 0; i < 255; ++i)
        want += i >= 0x21 && i <= 0x7e ? static_cast<char>(i) : '?';
    want += '\n';
    EXPECT_EQ(stdout_of([&] { flock_print(head); }), want);
}

TEST(FlockPrint, LongValueMadeByHand)
{
    // More than a length byte can express, so the record is built with flock_new, whose length is
    // an int, instead of being parsed.
    const int len = 1000;
    Bytes value(len);
    // Only lowercase letters, so no byte turns into '?' and the text column equals the value
    // itself.
    for (int i = 0; i < len; ++i)
        value[static_cast<std::size_t>(i)] = static_cast<BYTE>('a' + i % 26);
    auto buf = exact(value);
    List rec(flock_new(0x10, buf.get(), len));
    ASSERT_NE(rec, nullptr);
    std::string want = "FID_10=";
    char hex[4];
    for (BYTE b : value) {
        std::snprintf(hex, sizeof hex, "%02x ", b);
        want += hex;
    }
    want += " // " + std::string(value.begin(), value.end()) + "\n";
    EXPECT_EQ(stdout_of([&] { flock_print(rec.get()); }), want);
}

TEST(FlockPrint, EmptyValue)
{
    List rec(flock_new(0x07, nullptr, 0));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->value, nullptr);
    EXPECT_EQ(rec->len, 0);
    // With no bytes there is no trailing space from the hex column, which leaves a single space
    // before the slashes.
    EXPECT_EQ(stdout_of([&] { flock_print(rec.get()); }), "FID_07= // \n");
}

TEST(PrintFid, SelectsByTheWholeIntId)
{
    // Id 01 appears twice, so selecting it must print both records and not stop at the first
    // match.
    const Bytes reply = {0x01, 0x01, 0x41, 0x02, 0x01, 0x42, 0x01, 0x01, 0x43, 0xff, 0x01, 0x44};
    auto buf = exact(reply);
    FLOCK *head = nullptr;
    ASSERT_EQ(parseFlock(buf.get(), static_cast<int>(reply.size()), &head), 4);
    List list(head);
    // The ids 0x101 and -255 have low byte 01, and 0x1ff and -1 have low byte ff. Each would match
    // a record if the id were narrowed to a byte before comparing, yet they must print nothing.
    const struct {
        int id;
        const char *printed;
    } cases[] = {
        {0, "FID_01=41  // A\nFID_02=42  // B\nFID_01=43  // C\nFID_ff=44  // D\n"},
        {1, "FID_01=41  // A\nFID_01=43  // C\n"},
        {2, "FID_02=42  // B\n"},
        {0xff, "FID_ff=44  // D\n"},
        {3, ""},
        {0x101, ""},
        {0x1ff, ""},
        {-1, ""},
        {-255, ""},
    };
    for (const auto &c : cases) {
        int result = 0;
        EXPECT_EQ(stdout_of([&] { result = printFid(head, c.id); }), c.printed) << "id " << c.id;
        EXPECT_EQ(result, -1) << "id " << c.id;
    }
    int result = 0;
    EXPECT_EQ(stdout_of([&] { result = printFid(nullptr, 0); }), "");
    EXPECT_EQ(result, -1);
}

TEST(FlockNew, CopiesTheValue)
{
    auto value = exact({0x41, 0x42, 0x43});
    List rec(flock_new(0x09, value.get(), 3));
    ASSERT_NE(rec, nullptr);
    // Changing the source after the call shows that the record holds its own bytes, since contents
    // still has to report 41.
    value[0] = 0x00;
    EXPECT_NE(rec->value, value.get());
    EXPECT_EQ(rec->next, nullptr);
    EXPECT_EQ(contents(rec.get()), (std::vector<Record>{{0x09, {0x41, 0x42, 0x43}}}));
}

// The replacement may come from the record itself; under AddressSanitizer a
// copy taken after the old value was freed fails here.
TEST(FlockSetValue, Replaces)
{
    const Bytes start = {0x61, 0x62, 0x63, 0x64};
    const struct {
        const char *name;
        bool own; // the new bytes lie in the record's own value
        // Where in the record's current value the new bytes begin; used only when own is true.
        // Offset 1 with len 3 picks 62 63 64 out of 61 62 63 64.
        std::size_t offset;
        Bytes fresh; // otherwise, these
        int len;
        Bytes want;
    } cases[] = {
        {"new_bytes", false, 0, {0x31, 0x32}, 2, {0x31, 0x32}},
        {"longer_new_bytes", false, 0, {0x31, 0x32, 0x33, 0x34, 0x35, 0x36}, 6, {0x31, 0x32, 0x33, 0x34, 0x35, 0x36}},
        {"its_own_value", true, 0, {}, 4, {0x61, 0x62, 0x63, 0x64}},
        {"the_tail_of_its_own_value", true, 1, {}, 3, {0x62, 0x63, 0x64}},
        {"one_byte_of_its_own_value", true, 2, {}, 1, {0x63}},
        {"nothing", false, 0, {}, 0, {}},
    };
    for (const auto &c : cases) {
        auto initial = exact(start);
        // Built anew for each case, because the offsets assume that the value is still the four
        // starting bytes.
        List rec(flock_new(0x05, initial.get(), static_cast<int>(start.size())));
        ASSERT_NE(rec, nullptr);
        auto fresh = exact(c.fresh);
        // When own is true this points into the block being replaced, so it must not be used after
        // the call.
        BYTE *from = c.own ? rec->value + c.offset : fresh.get();
        EXPECT_EQ(flock_set_value(rec.get(), from, c.len), 0) << c.name;
        EXPECT_EQ(rec->len, c.len) << c.name;
        EXPECT_EQ(contents(rec.get()), (std::vector<Record>{{0x05, c.want}})) << c.name;
        if (c.len == 0) {
            // contents gives empty bytes both for a null value and for a non-null one of length 0,
            // so the pointer needs its own check.
            EXPECT_EQ(rec->value, nullptr) << c.name;
        }
    }
}

// Has no expectation to check; it passes if the call returns without crashing.
TEST(FlockDelete, TakesANullRecord) { flock_delete(nullptr); }

// Under AddressSanitizer a block from new[] or a record kept in one block
// with its value fails when a C caller frees it with free().
TEST(CCaller, OwnsTheBlocks)
{
    // After the skipped 06 02 come 01 02 41 42 and 02 01 43, which makes nine bytes and two
    // records.
    auto buf = exact({0x06, 0x02, 0x01, 0x02, 0x41, 0x42, 0x02, 0x01, 0x43});
    EXPECT_EQ(c_parse_and_free(buf.get(), 9), 2);
}

} // namespace
