// SPDX-License-Identifier: MIT
// --timeout: a SET_REPORT or GET_REPORT that the reader leaves unanswered,
// or answers too late, fails as any failed transfer does, with libusb's
// timeout code, through either path; one answered within the bound, and the
// pause, are not cut short. And the library's target fields for the wait
// and the timeout.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "cases.h"
#include "library/device.h"

namespace {

using blackbox::GIVEN_BACK;
using blackbox::NAK_LINE;
using blackbox::Path;
using model::Fault;
using model::FaultKind;
using model::Op;
using Clock = std::chrono::steady_clock;

constexpr int TIMEOUT = blackbox::status_of(-7);  // LIBUSB_ERROR_TIMEOUT
const model::Bytes REV_ALL = {0x02, 0x52, 0x1f, 0x03, 0x4c};
const std::string FAIL_READ = "fail to read data.\n";
const std::string FAIL_WRITE = "fail to write data.\n";

Fault late(Op op, int nth, int ms)
{
    Fault f{op, nth, FaultKind::Late, 0};
    f.delay_ms = ms;
    return f;
}

struct TimeoutCase {
    const char *name;
    Fault fault;         // on the "reply" reader: two reports, then the end of reply
    int timeout_ms;
    int status;
    std::string err;
    int replies_printed;  // of the reader's three
};

const TimeoutCase timeout_cases[] = {
    {"silent_read", {Op::Read, 0, FaultKind::Silent, 0}, 200, TIMEOUT, FAIL_READ, 0},
    {"silent_second_read_keeps_the_first_report", {Op::Read, 1, FaultKind::Silent, 0}, 200, TIMEOUT, FAIL_READ, 1},
    {"silent_write", {Op::Write, 0, FaultKind::Silent, 0}, 200, TIMEOUT, FAIL_WRITE, 0},
    {"slow_read", late(Op::Read, 0, 1500), 200, TIMEOUT, FAIL_READ, 0},
    {"slow_write", late(Op::Write, 0, 1500), 200, TIMEOUT, FAIL_WRITE, 0},
    // Within the bound nothing changes; nor does the pause, longer than it.
    {"slow_read_within_the_bound", late(Op::Read, 0, 100), 3000, 0, "", 3},
    {"pause_longer_than_the_bound", late(Op::Read, 2, 0), 400, 0, "", 3},
    {"largest_bound", late(Op::Read, 0, 100), 3600000, 0, "", 3},
};

struct PathCase {
    TimeoutCase c;
    Path path;
};

std::vector<PathCase> path_cases()
{
    std::vector<PathCase> all;
    for (const TimeoutCase &c : timeout_cases)
        for (Path p : {Path::Usbfs, Path::Hidraw})
            all.push_back({c, p});
    return all;
}

void PrintTo(const PathCase &c, std::ostream *os) { *os << c.c.name << "_" << blackbox::path_name(c.path); }

class Timeout : public ::testing::TestWithParam<PathCase> {};

TEST_P(Timeout, EachTransferBounded)
{
    const TimeoutCase &c = GetParam().c;
    const Path path = GetParam().path;
    const model::Scenario s = model::with_fault(model::scenario("reply"), c.fault);
    model::UmockdevBus bus(s);
    blackbox::RunOptions opt;
    opt.args = blackbox::on_path(path, {"--timeout=" + std::to_string(c.timeout_ms), "-creview_all"});
    const auto start = Clock::now();
    blackbox::run_and_expect_end(bus, opt, s, c.status, c.err, c.replies_printed);
    const auto took = Clock::now() - start;
    const model::Trace t = bus.trace();

    EXPECT_EQ(t.set_reports(), std::vector<model::Bytes>{REV_ALL});
    if (path == Path::Usbfs) {
        EXPECT_EQ(t.interface_events(), GIVEN_BACK);
        EXPECT_EQ(bus.driver_now(), "usbhid");
    } else {
        blackbox::expect_driver_kept(bus, 1);
    }
    if (c.status == 0)
        return;
    // Given up no sooner than the bound, after the pause when it was a read.
    const auto least = std::chrono::milliseconds(c.timeout_ms + (c.fault.op == Op::Read ? 500 : 0));
    EXPECT_GE(took, least);
    // Over usbfs the transfer was cancelled, not left for the reader to
    // answer some day.
    if (path == Path::Usbfs) {
        EXPECT_NE(t.last(model::EventKind::Discard), nullptr) << blackbox::describe(t);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Timeout, ::testing::ValuesIn(path_cases()), [](const auto &row) {
    return std::string(row.param.c.name) + "_" + blackbox::path_name(row.param.path);
});

// ---- The library's fields ---------------------------------------------------

struct FieldCase {
    const char *name;
    const char *scenario;
    std::vector<std::string> fields;  // SELECTOR PORT SERIAL HIDRAW SIZE WAIT TIMEOUT_MS
    std::string out;
    std::string err;
    std::optional<Fault> fault = std::nullopt;
};

// A size that ends with hidraw.
const std::string THROUGH_HIDRAW = std::to_string(sizeof(std::size_t) + 3 * sizeof(void *) + sizeof(int));

// The struct as 0.2 had it, padding and all: what a caller built against
// its header passes as the size. wait lies in that padding.
struct TargetOf02 {
    std::size_t size;
    const char *selector;
    const char *port;
    const char *serial;
    int hidraw;
};
const std::string SIZE_OF_02 = std::to_string(sizeof(TargetOf02));
// Ending with wait, short of timeout_ms and of 0.3's whole struct.
const std::string THROUGH_WAIT = std::to_string(sizeof(std::size_t) + 3 * sizeof(void *) + 2 * sizeof(int));

const FieldCase field_cases[] = {
    {"timeout_over_usbfs", "reply", {"vid_0acd", "null", "null", "0", "-", "0", "200"}, "",
     FAIL_READ + "result -7\n", Fault{Op::Read, 0, FaultKind::Silent, 0}},
    {"timeout_through_hidraw", "reply", {"vid_0acd", "null", "null", "1", "-", "0", "200"}, "",
     FAIL_READ + "result -7\n", late(Op::Read, 0, 1500)},
    {"bounded_wait_for_none", "none", {"vid_0acd", "null", "null", "0", "-", "1", "0"}, "",
     "Device not found: vid_0acd\nresult -4\n"},
    {"wait_below_no_limit", "one", {"vid_0acd", "null", "null", "0", "-", "-2", "0"}, "", "result -1\n"},
    {"wait_above_a_day", "one", {"vid_0acd", "null", "null", "0", "-", "86401", "0"}, "", "result -1\n"},
    {"timeout_negative", "one", {"vid_0acd", "null", "null", "0", "-", "0", "-1"}, "", "result -1\n"},
    {"timeout_above_an_hour", "one", {"vid_0acd", "null", "null", "0", "-", "0", "3600001"}, "", "result -1\n"},
    // Past an older caller's size, what the bytes there hold is not read.
    {"fields_past_size_not_given", "one", {"vid_0acd", "null", "null", "0", THROUGH_HIDRAW, "-2", "-1"}, NAK_LINE,
     "result 0\n"},
    // wait and timeout_ms count only with the size of 0.3's struct: 0.2's
    // size takes in its padding, where wait now lies.
    {"size_of_0_2_reaches_no_wait", "one", {"vid_0acd", "null", "null", "0", SIZE_OF_02, "-2", "-1"}, NAK_LINE,
     "result 0\n"},
    {"size_short_of_0_3_reaches_no_wait", "one", {"vid_0acd", "null", "null", "0", THROUGH_WAIT, "-2", "-1"},
     NAK_LINE, "result 0\n"},
};

void PrintTo(const FieldCase &c, std::ostream *os) { *os << c.name; }

class TargetFields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(TargetFields, AsTheOptionsAre)
{
    const FieldCase &c = GetParam();
    const model::Scenario s =
        c.fault ? model::with_fault(model::scenario(c.scenario), *c.fault) : model::scenario(c.scenario);
    model::UmockdevBus bus(s);
    blackbox::RunOptions opt;
    opt.program = blackbox::LIBRARY_CALLER;
    opt.args = {"to"};
    opt.args.insert(opt.args.end(), c.fields.begin(), c.fields.end());
    const blackbox::RunResult r = blackbox::run(bus, opt);
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Table, TargetFields, ::testing::ValuesIn(field_cases), blackbox::RowName());

// ---- Programs built against a released header --------------------------------

// A program built against 0.2's or 0.3's device.h (kept as they were
// released, in released/), its struct's padding left dirty, through
// today's library: only the fields of its own header count, whatever the
// padding holds.
struct ReleasedCase {
    const char *name;
    const char *caller;
    const char *scenario;
    std::vector<std::string> args;  // FILL [WAIT]
    std::string out;
    std::string err;
    int waited_s = 0;  // the least the call must have taken
};

const std::string SIZE_03 = "size " + std::to_string(sizeof(quodlin_target)) + " ";
const std::string SIZE_02 = "size " + SIZE_OF_02 + " ";
const std::string NOT_FOUND = "Device not found: vid_0acd:pid_0520\n";

const ReleasedCase released_cases[] = {
    // 0x7f7f7f7f is no wait, 0xffffffff (-1) would be one without limit.
    {"0_2_padding_7f", QUODLIN_RELEASED_CALLER_0_2, "one", {"7f"}, NAK_LINE, SIZE_02 + "result 0\n"},
    {"0_2_padding_ff_nothing_there", QUODLIN_RELEASED_CALLER_0_2, "none", {"ff"}, "",
     NOT_FOUND + SIZE_02 + "result -4\n"},
    {"0_2_padding_ff_reader_there", QUODLIN_RELEASED_CALLER_0_2, "one", {"ff"}, NAK_LINE, SIZE_02 + "result 0\n"},
    // 0.3's own fields count; its padding, after timeout_ms, does not.
    {"0_3_padding_ff", QUODLIN_RELEASED_CALLER_0_3, "one", {"ff"}, NAK_LINE, SIZE_03 + "result 0\n"},
    {"0_3_wait_counts", QUODLIN_RELEASED_CALLER_0_3, "none", {"ff", "1"}, "", NOT_FOUND + SIZE_03 + "result -4\n",
     1},
};

void PrintTo(const ReleasedCase &c, std::ostream *os) { *os << c.name; }

class ReleasedHeader : public ::testing::TestWithParam<ReleasedCase> {};

TEST_P(ReleasedHeader, OnlyItsOwnFieldsCount)
{
    const ReleasedCase &c = GetParam();
    model::UmockdevBus bus(model::scenario(c.scenario));
    blackbox::RunOptions opt;
    opt.program = c.caller;
    opt.args = c.args;
    const auto start = Clock::now();
    const blackbox::RunResult r = blackbox::run(bus, opt);
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(c.waited_s));
}

INSTANTIATE_TEST_SUITE_P(Table, ReleasedHeader, ::testing::ValuesIn(released_cases), blackbox::RowName());

}  // namespace
