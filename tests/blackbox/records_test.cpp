// SPDX-License-Identifier: MIT
// --records: the reply reports before the end-of-reply report, joined and
// decoded as settings records, printed as record lines, or with --json as
// record objects; a reply past the bound kept, a stop, and output that
// cannot be written.
#include <gtest/gtest.h>

#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sstream>

#include "cases.h"
#include "strict_json.h"

namespace {

using model::Bytes;
using model::FaultKind;
using model::Op;
using strict_json::Value;

const std::string R39 = "vid_0acd:pid_0520:bus_3:device_9";

struct Record {
    int id;
    Bytes value;
};

// A record line: "FID_xx=", each byte and a space, " // ", the bytes
// 0x21-0x7e as themselves and '?' for the rest.
std::string record_line(const Record &r)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "FID_%02x=", r.id);
    std::string line = buf;
    for (const std::uint8_t b : r.value) {
        std::snprintf(buf, sizeof buf, "%02x ", b);
        line += buf;
    }
    line += " // ";
    for (const std::uint8_t b : r.value)
        line += b >= 0x21 && b <= 0x7e ? static_cast<char>(b) : '?';
    return line + "\n";
}

std::string record_lines(const std::vector<Record> &records)
{
    std::string out;
    for (const Record &r : records)
        out += record_line(r);
    return out;
}

std::string hex_pairs(const Bytes &b)
{
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : " %02x", b[i]);
        s += buf;
    }
    return s;
}

// The reader at 3-9 answering these reports, then the end-of-reply report.
model::Scenario answering(std::vector<Bytes> reports)
{
    model::Scenario s = model::scenario("one");
    s.devices[0].replies.clear();
    for (Bytes &b : reports)
        s.devices[0].replies.push_back({std::move(b)});
    s.devices[0].replies.push_back(model::end_of_reply());
    return s;
}

struct RecordCase {
    const char *name;
    model::Scenario scenario;
    std::vector<Record> records;
    std::string text = "";  // the record lines written out, where a row gives them
};

Bytes value_of(int n, int from)
{
    Bytes b;
    for (int i = 0; i < n; ++i)
        b.push_back(static_cast<std::uint8_t>(from + i));
    return b;
}

// A 255-byte value, the longest a record has, over 33 reports.
model::Scenario longest_value()
{
    Bytes all = {0x06, 0x02, 0x09, 0xff};
    const Bytes v = value_of(255, 0);
    all.insert(all.end(), v.begin(), v.end());
    std::vector<Bytes> reports;
    for (std::size_t i = 0; i < all.size(); i += 8)
        reports.emplace_back(all.begin() + static_cast<long>(i),
                             all.begin() + static_cast<long>(std::min(all.size(), i + 8)));
    return answering(reports);
}

const RecordCase record_cases[] = {
    // The settings replies of the decoder's own examples, each filled out
    // to a whole report with zeros, as a reader's report would be.
    {"ack_stx_then_one_record", answering({{0x06, 0x02, 0x01, 0x02, 0x41, 0x42, 0, 0}}), {{0x01, {0x41, 0x42}}},
     "FID_01=41 42  // AB\n"},
    {"stx_without_ack_is_an_id", answering({{0x02, 0x01, 0x41, 0, 0, 0, 0, 0}}), {{0x02, {0x41}}},
     "FID_02=41  // A\n"},
    {"zero_after_ack_gives_none", answering({{0x06, 0x00, 0x01, 0x02, 0x41, 0x42, 0, 0}}), {}},
    {"ends_at_a_zero_id", answering({{0x06, 0x02, 0x05, 0x01, 0x33, 0x00, 0x07, 0x01}}), {{0x05, {0x33}}},
     "FID_05=33  // 3\n"},
    {"space_and_high_bytes_show_as_question_marks", answering({{0x06, 0x02, 0x07, 0x04, 0x41, 0x20, 0xe9, 0x7e}}),
     {{0x07, {0x41, 0x20, 0xe9, 0x7e}}}, "FID_07=41 20 e9 7e  // A??~\n"},
    {"ack_stx_alone_gives_none", answering({{0x06, 0x02, 0, 0, 0, 0, 0, 0}}), {}},
    // What the reader puts around its records is decoded as it comes:
    // here a frame end and check byte read as a record too long to be
    // there, which is dropped.
    {"check_byte_after_the_records", model::scenario("reply"), {{0x01, {0x41, 0x42}}}},
    {"records_across_reports",
     answering({{0x06, 0x02, 0x01, 0x0a, 0x30, 0x31, 0x32, 0x33},
                {0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x02, 0x03},
                {0x61, 0x62, 0x63, 0x00, 0x00, 0x00, 0x00, 0x00}}),
     {{0x01, value_of(10, 0x30)}, {0x02, {0x61, 0x62, 0x63}}}, "FID_01=30 31 32 33 34 35 36 37 38 39  // 0123456789\n"
                                                              "FID_02=61 62 63  // abc\n"},
    {"longest_value", longest_value(), {{0x09, value_of(255, 0)}}},
    // A short report counts as printed, zero-filled.
    {"short_report_zero_filled", answering({{0x03, 0x02, 0x41}, {0x04, 0x01, 0x42, 0, 0, 0, 0, 0}}),
     {{0x03, {0x41, 0x00}}}},
    {"only_the_end_of_reply", model::scenario("one"), {}},
    {"a_report_that_starts_as_the_end_does", answering({{0x15, 0x01, 0x41, 0, 0, 0, 0, 0}}), {{0x15, {0x41}}}},
};

void PrintTo(const RecordCase &c, std::ostream *os) { *os << c.name; }

class Records : public ::testing::TestWithParam<RecordCase> {};

TEST_P(Records, DecodedFromTheJoinedReportsInPlaceOfThem)
{
    const RecordCase &c = GetParam();
    if (!c.text.empty()) {
        EXPECT_EQ(record_lines(c.records), c.text) << "the row's own lines disagree";
    }
    for (const bool hidraw : {false, true}) {
        model::UmockdevBus bus(c.scenario);
        std::vector<std::string> args = {"--records", "-creview_all"};
        if (hidraw)
            args.push_back("--hidraw");
        const blackbox::RunResult r = blackbox::run_args(bus, args);
        EXPECT_TRUE(r.exited) << blackbox::describe(r);
        EXPECT_EQ(r.status, 0) << blackbox::describe(r);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, record_lines(c.records)) << (hidraw ? "through hidraw" : "over usbfs");
        EXPECT_EQ(bus.trace().get_reports().size(), c.scenario.devices[0].replies.size());
    }
}

// With --json, one record object each, then the end object.
TEST_P(Records, AsJsonObjects)
{
    const RecordCase &c = GetParam();
    model::UmockdevBus bus(c.scenario);
    const blackbox::RunResult r = blackbox::run_args(bus, {"-creview_all", "--json", "--records"});
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, 0) << blackbox::describe(r);
    EXPECT_EQ(r.err, "");
    std::vector<Value> lines;
    ASSERT_NO_THROW(lines = strict_json::parse_lines(r.out)) << r.out;
    ASSERT_EQ(lines.size(), c.records.size() + 1) << r.out;
    for (std::size_t i = 0; i < c.records.size(); ++i) {
        const Value &o = lines[i];
        EXPECT_EQ(o.keys(), (std::vector<std::string>{"type", "reader", "id", "value", "text"}));
        EXPECT_EQ(o.at("type").string(), "record");
        EXPECT_EQ(o.at("reader").string(), R39);
        EXPECT_EQ(o.at("id").integer(), c.records[i].id);
        EXPECT_EQ(o.at("value").string(), hex_pairs(c.records[i].value));
        // The text column of the record's line.
        const std::string line = record_line(c.records[i]);
        EXPECT_EQ(o.at("text").string() + "\n", line.substr(line.find(" // ") + 4));
    }
    EXPECT_EQ(lines.back().at("type").string(), "end");
    EXPECT_EQ(lines.back().at("status").integer(), 0);
    EXPECT_TRUE(lines.back().at("messages").items.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, Records, ::testing::ValuesIn(record_cases), blackbox::RowName());

// A reply of n reports that are each one record of id k % 255 + 1 and six
// bytes of its number k.
model::Scenario one_record_a_report(int n)
{
    std::vector<Bytes> reports;
    for (int k = 0; k < n; ++k) {
        const auto lo = static_cast<std::uint8_t>(k & 0xff);
        const auto hi = static_cast<std::uint8_t>(k >> 8);
        reports.push_back({static_cast<std::uint8_t>(k % 255 + 1), 0x06, hi, lo, 0xa5, 0x5a, lo, hi});
    }
    return answering(reports);
}

std::vector<Record> records_of(int n)
{
    std::vector<Record> out;
    for (int k = 0; k < n; ++k) {
        const auto lo = static_cast<std::uint8_t>(k & 0xff);
        const auto hi = static_cast<std::uint8_t>(k >> 8);
        out.push_back({k % 255 + 1, {hi, lo, 0xa5, 0x5a, lo, hi}});
    }
    return out;
}

const std::string PAST_LIMIT = "Reply longer than 65536 bytes: records are decoded from its first 65536 only\n";

// 64 KiB is 8192 reports: a reply of exactly that many keeps them all; one
// more is said once, and read to its end without being kept.
struct KeptCase {
    const char *name;
    int reports;
    bool json;
    std::string err;
};

void PrintTo(const KeptCase &c, std::ostream *os) { *os << c.name; }

const KeptCase kept_cases[] = {
    {"exactly_64_kib", 8192, false, ""},
    {"one_report_more", 8193, false, PAST_LIMIT},
    {"one_report_more_as_json", 8193, true, PAST_LIMIT},
};

class RecordsKept : public ::testing::TestWithParam<KeptCase> {};

TEST_P(RecordsKept, UpTo64KiBThenSaidOnce)
{
    const KeptCase &c = GetParam();
    constexpr int kept = 8192;
    model::UmockdevBus bus(one_record_a_report(c.reports));
    std::vector<std::string> args = {"--records", "-creview_all"};
    if (c.json)
        args.push_back("--json");
    const blackbox::RunResult r = blackbox::run_args(bus, args);
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    // Read to the end of the reply all the same.
    EXPECT_EQ(bus.trace().get_reports().size(), static_cast<std::size_t>(c.reports) + 1);
    if (!c.json) {
        EXPECT_EQ(r.out, record_lines(records_of(kept)));
        return;
    }
    std::vector<Value> lines;
    ASSERT_NO_THROW(lines = strict_json::parse_lines(r.out));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kept) + 1);
    EXPECT_EQ(lines[kept - 1].at("value").string(), hex_pairs(records_of(kept).back().value));
    const Value &end = lines.back();
    ASSERT_EQ(end.at("messages").items.size(), 1U);
    EXPECT_EQ(end.at("messages").items.at(0).string(), c.err);
}

INSTANTIATE_TEST_SUITE_P(Table, RecordsKept, ::testing::ValuesIn(kept_cases), blackbox::RowName());

// A reply cut short by a stop: the records of what was read, then the
// signal ends the run; with --json the end object says its status first.
TEST(RecordsStopped, RecordsOfWhatWasReadThenTheSignal)
{
    const model::Scenario s = model::with_fault(one_record_a_report(4), {Op::Read, 3, FaultKind::Silent, 0});
    for (const bool json : {false, true}) {
        model::UmockdevBus bus(s);
        blackbox::RunOptions opt;
        opt.args = {"--records", "-creview_all"};
        if (json)
            opt.args.push_back("--json");
        bool reading = false;
        opt.on_start = [&](pid_t pid) {
            reading = blackbox::eventually([&] { return bus.trace().count(model::HID_GET_REPORT) >= 4; });
            ::kill(pid, SIGTERM);
        };
        const blackbox::RunResult r = blackbox::run(bus, opt);
        ASSERT_TRUE(reading);
        EXPECT_FALSE(r.exited) << blackbox::describe(r);
        EXPECT_EQ(r.signal, SIGTERM);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(bus.driver_now(), "usbhid");
        if (!json) {
            EXPECT_EQ(r.out, record_lines(records_of(3)));
            continue;
        }
        std::vector<Value> lines;
        ASSERT_NO_THROW(lines = strict_json::parse_lines(r.out));
        ASSERT_EQ(lines.size(), 4U) << r.out;
        EXPECT_EQ(lines[2].at("id").integer(), 3);
        EXPECT_EQ(lines.back().at("type").string(), "end");
        EXPECT_EQ(lines.back().at("status").integer(), 128 + SIGTERM);
    }
}

// A failed exchange still prints the records of what it read, and keeps its
// status. (Record lines that cannot be written: with the JSON tests.)
TEST(RecordsOutput, AfterAFailure)
{
    model::UmockdevBus bus(model::with_fault(one_record_a_report(5), {Op::Read, 2, FaultKind::Status, EPIPE}));
    const blackbox::RunResult r = blackbox::run_args(bus, {"--records", "-creview_all"});
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, blackbox::status_of(LIBUSB_ERROR_PIPE));
    EXPECT_EQ(r.err, "fail to read data.\n");
    EXPECT_EQ(r.out, record_lines(records_of(2)));
}

// Whoever started the tool left its stdout non-blocking and reads it
// slowly: every record line comes out whole, none dropped, as reply lines
// do; with --all too, each after its reader's name.
TEST(RecordsOutput, NonBlockingStdoutReadSlowlyKeepsEveryLine)
{
    constexpr int n = 1000;
    const std::vector<Record> records = records_of(n);
    model::Scenario ports = model::scenario("ports");
    for (model::Device &d : ports.devices)
        d.replies = one_record_a_report(n).devices[0].replies;
    std::string every_reader;
    for (const char *name :
         {"vid_0acd:pid_0520:bus_2:device_5", "vid_0acd:pid_0520:bus_1:device_7", "vid_0acd:pid_0520:bus_1:device_9"})
        for (const Record &rec : records)
            every_reader += name + (" " + record_line(rec));
    struct Case {
        const char *name;
        model::Scenario scenario;
        std::vector<std::string> args;
        std::string out;
        int longest_line;
        std::size_t openers;
    };
    const Case cases[] = {
        {"one_reader", one_record_a_report(n), {"--records", "-creview_all"}, record_lines(records), 40, 1},
        {"every_reader", ports, {"--all", "--records", "-creview_all"}, every_reader, 72, 5},
    };
    for (const Case &c : cases) {
        model::UmockdevBus bus(c.scenario);
        blackbox::RunOptions opt;
        opt.args = c.args;
        opt.openers = c.openers;
        int most_queued = 0;
        blackbox::read_slowly(opt, most_queued, c.longest_line);
        const blackbox::RunResult r = blackbox::run(bus, opt);
        EXPECT_GT(most_queued, 4096 - c.longest_line) << c.name << ": the pipe never filled";
        EXPECT_TRUE(r.exited) << c.name << ": " << blackbox::describe(r);
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
    }
}

}  // namespace
