// SPDX-License-Identifier: MIT
// --commands=FILE: a list of commands sent in order within one turn and one
// hold of the reader; the file read and checked whole before anything is
// opened; the first failure, or a stop, ending the list with the reader
// handed back; and what is printed of each command's reply.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <sstream>

#include "cases.h"
#include "strict_json.h"

namespace {

using model::Bytes;
using model::Fault;
using model::FaultKind;
using model::Op;

const Bytes REV_ALL = {0x02, 0x52, 0x1f, 0x03, 0x4c};
const Bytes GET_VERSION = {0x02, 0x52, 0x22, 0x03, 0x71};

// Three commands from both sources, among a comment and blank lines; the
// third's last byte is the place of its check byte.
const std::string THREE = "# set-up\nreview_all\n\n  \nget_version\n01 02 03 00\n";
const std::vector<Bytes> THREE_SENT = {REV_ALL, GET_VERSION, {0x01, 0x02, 0x03, 0x00}};

std::string reader_name(const model::Device &d)
{
    char name[64];
    std::snprintf(name, sizeof name, "vid_%04x:pid_%04x:bus_%d:device_%d", d.vid, d.pid, d.bus, d.address);
    return name;
}

// What the reader answers to one command, as reply lines.
std::string one_reply(const model::Scenario &s, std::size_t device = 0)
{
    std::string out;
    for (const model::Report &rep : s.devices.at(device).replies)
        out += blackbox::report_line(rep.bytes);
    return out;
}

std::string times(const std::string &s, std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// Every command's pause: from its last SET_REPORT to the first GET_REPORT
// after it, at least 500 ms.
void expect_each_paused(const model::Trace &t)
{
    const model::Event *last_write = nullptr;
    for (const model::Event &e : t.events) {
        if (e.kind != model::EventKind::Control)
            continue;
        if (e.setup.bRequest == model::HID_SET_REPORT) {
            last_write = &e;
        } else if (e.setup.bRequest == model::HID_GET_REPORT && last_write != nullptr) {
            EXPECT_GE(e.t_ns - last_write->t_ns, 500'000'000) << blackbox::describe(t);
            last_write = nullptr;
        }
    }
}

class InOrder : public ::testing::TestWithParam<blackbox::Path> {};

TEST_P(InOrder, EveryCommandInOneClaim)
{
    const blackbox::Path path = GetParam();
    const model::Scenario &s = model::scenario("reply");
    model::UmockdevBus bus(s);
    blackbox::TempFile file(THREE);
    const blackbox::RunResult r = blackbox::run_args(bus, blackbox::on_path(path, {"--commands=" + file.path()}));
    const model::Trace t = bus.trace();

    EXPECT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(t.set_reports(), THREE_SENT) << blackbox::describe(t);
    EXPECT_EQ(r.out, times(one_reply(s), 3));
    expect_each_paused(t);
    EXPECT_EQ(bus.driver_now(), "usbhid");
    if (path == blackbox::Path::Usbfs) {
        // One detach and one re-attach for the whole list.
        EXPECT_EQ(t.interface_events(), blackbox::GIVEN_BACK) << blackbox::describe(t);
    } else {
        blackbox::expect_driver_kept(bus, s.devices.size());
        std::size_t opens = 0;
        for (const model::Event &e : t.events)
            opens += e.kind == model::EventKind::HidrawOpen ? 1 : 0;
        EXPECT_EQ(opens, 1u) << blackbox::describe(t);
    }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, InOrder, ::testing::Values(blackbox::Path::Usbfs, blackbox::Path::Hidraw),
                         [](const ::testing::TestParamInfo<blackbox::Path> &p) { return blackbox::path_name(p.param); });

// A one-command file prints and sends what -h sends, byte for byte.
TEST_P(InOrder, OneCommandFileIsTheSameAsH)
{
    const blackbox::Path path = GetParam();
    for (const char *scenario : {"reply", "unbound"}) {
        const model::Scenario &s = model::scenario(scenario);
        blackbox::TempFile file("02 52 1f 03 00\n");
        model::UmockdevBus by_h(s);
        model::UmockdevBus by_list(s);
        const blackbox::RunResult h = blackbox::run_args(by_h, blackbox::on_path(path, {"-h02 52 1f 03 00"}));
        const blackbox::RunResult l =
            blackbox::run_args(by_list, blackbox::on_path(path, {"--commands=" + file.path()}));
        EXPECT_EQ(l.out, h.out) << scenario;
        EXPECT_EQ(l.err, h.err) << scenario;
        EXPECT_EQ(l.status, h.status) << scenario;
        EXPECT_EQ(by_list.trace().set_reports(), by_h.trace().set_reports()) << scenario;
        EXPECT_EQ(by_list.trace().interface_events(), by_h.trace().interface_events()) << scenario;
    }
}

TEST(Commands, FromStandardInput)
{
    const model::Scenario &s = model::scenario("reply");
    model::UmockdevBus bus(s);
    blackbox::TempFile file(THREE);
    blackbox::RunOptions opt;
    opt.args = {"--commands=-"};
    opt.stdin_path = file.path();
    const blackbox::RunResult r = blackbox::run(bus, opt);
    EXPECT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
    EXPECT_EQ(bus.trace().set_reports(), THREE_SENT);
    EXPECT_EQ(r.out, times(one_reply(s), 3));
}

// A later -h, -c, -f or -l replaces the list, and the list replaces them.
// LIST stands for --commands= and a file of two commands, BYTES for -f and
// a file of get_version's bytes.
struct OperationCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<Bytes> sent;
};

void PrintTo(const OperationCase &c, std::ostream *os) { *os << c.name; }

const std::vector<Bytes> TWO_SENT = {REV_ALL, GET_VERSION};

const OperationCase operation_cases[] = {
    {"c_after_replaces_it", {"LIST", "-creview_all"}, {REV_ALL}},
    {"h_after_replaces_it", {"LIST", "-h02 52 1f 03 00"}, {REV_ALL}},
    {"f_after_replaces_it", {"LIST", "BYTES"}, {GET_VERSION}},
    {"l_after_lists", {"LIST", "-l"}, {}},
    {"it_replaces_c_before", {"-cget_version", "LIST"}, TWO_SENT},
    {"it_replaces_l_before", {"-l", "LIST"}, TWO_SENT},
    // A name not in the table changes nothing, as ever.
    {"unknown_c_after_leaves_it", {"LIST", "-cversion"}, TWO_SENT},
};

class Operation : public ::testing::TestWithParam<OperationCase> {};

TEST_P(Operation, TheLastOneCounts)
{
    const OperationCase &c = GetParam();
    model::UmockdevBus bus(model::scenario("reply"));
    blackbox::TempFile list("review_all\nget_version\n");
    blackbox::TempFile bytes("02 52 22 03 00");
    std::vector<std::string> args;
    for (const std::string &a : c.args)
        args.push_back(a == "LIST" ? "--commands=" + list.path() : a == "BYTES" ? "-f" + bytes.path() : a);
    const blackbox::RunResult r = blackbox::run_args(bus, args);
    EXPECT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
    EXPECT_EQ(bus.trace().set_reports(), c.sent);
}

INSTANTIATE_TEST_SUITE_P(Table, Operation, ::testing::ValuesIn(operation_cases), blackbox::RowName());

// ---- Refused before anything is opened ---------------------------------------------

struct BadCase {
    const char *name;
    std::string text;
    std::string err;  // FILE stands for the file's path
};

void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

std::string lines_of(const std::string &line, std::size_t n) { return times(line + "\n", n); }

std::string bytes_list(std::size_t n) { return times("05 ", n - 1) + "00"; }

const BadCase bad_cases[] = {
    {"bad_token", "review_all\n02 52 zz 03 00\n", "Bad command on line 2: 02\\x2052\\x20zz\\x2003\\x2000\n"},
    {"three_digit_token", "# x\n\n052\n", "Bad command on line 3: 052\n"},
    {"unknown_name", "review_all\nversion\nget_version\n", "Bad command on line 2: version\n"},
    {"name_in_other_case", "Review_all\n", "Bad command on line 1: Review_all\n"},
    {"tab_spoils_a_line", "02\t52\n", "Bad command on line 1: 02\\x0952\n"},
    {"carriage_return_spoils_a_line", "review_all\r\n", "Bad command on line 1: review_all\\x0d\n"},
    {"nul_in_a_line", std::string("01 02\0 03\n", 10), "Bad command on line 1: 01\\x2002\\x00\\x2003\n"},
    {"comment_after_a_command", "review_all # set-up\n", "Bad command on line 1: review_all\\x20\\x23\\x20set-up\n"},
    {"too_long", "review_all\n" + bytes_list(1025) + "\n",
     "Bad command on line 2: " + times("05\\x20", 1024) + "00\n"},
    {"too_many", lines_of("review_all", 1001), "Command file FILE holds more than 1000 commands\n"},
    {"too_much_text", "review_all\n" + std::string(1 << 20, '\n'), "Command file FILE is longer than 1 MiB\n"},
    {"empty", "", "No command in FILE\n"},
    {"only_comments_and_blanks", "# nothing yet\n\n   \n#review_all\n", "No command in FILE\n"},
    {"unreadable", "", "Cannot open file FILE: No such file or directory\n"},
};

class Refused : public ::testing::TestWithParam<BadCase> {};

TEST_P(Refused, NothingIsOpened)
{
    const BadCase &c = GetParam();
    const model::Scenario &s = model::scenario("reply");
    model::UmockdevBus bus(s);
    blackbox::TempFile file(c.text);
    const std::string path = std::string(c.name) == "unreadable" ? file.dir() + "/missing" : file.path();
    std::string err = c.err;
    if (const std::size_t at = err.find("FILE"); at != std::string::npos)
        err.replace(at, 4, path);
    const blackbox::RunResult r = blackbox::run_args(bus, {"-creview_all", "--commands=" + path, "-l"});
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(blackbox::any_opened(bus, s.devices.size()));
}

INSTANTIATE_TEST_SUITE_P(Table, Refused, ::testing::ValuesIn(bad_cases), blackbox::RowName());

// The most the list may hold is taken: 1000 commands, 1 MiB of text, a
// command of 1024 bytes. A later -l lists, so that nothing is sent, but the
// list is read and checked all the same.
TEST(Commands, AtTheLimits)
{
    const std::string at_most = bytes_list(1024) + "\n" + lines_of("7f", 999);
    for (const std::string &text : {at_most, at_most + std::string((1 << 20) - at_most.size(), '\n')}) {
        model::UmockdevBus bus(model::scenario("one"));
        blackbox::TempFile file(text);
        const blackbox::RunResult r = blackbox::run_args(bus, {"--commands=" + file.path(), "-l"});
        EXPECT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
        EXPECT_EQ(r.err, "");
    }
}

// ---- The first failure ends the list ---------------------------------------------------

struct FailCase {
    const char *name;
    Fault fault;
    std::string err;
    int status;
    std::size_t sent;           // commands whose writes were tried, the failing one's included
    std::size_t lines_printed;  // reply lines printed before the failure
};

void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

// "reply" answers each command with three reports: reads 0-2 are the first
// command's, 3-5 the second's.
const FailCase fail_cases[] = {
    {"second_write_fails", {Op::Write, 1, FaultKind::Status, EPIPE}, "fail to write data.\n",
     blackbox::status_of(LIBUSB_ERROR_PIPE), 2, 3},
    {"second_write_device_gone", {Op::Write, 1, FaultKind::Error, ENODEV}, "fail to write data.\n",
     blackbox::status_of(LIBUSB_ERROR_NO_DEVICE), 2, 3},
    {"first_read_of_second_fails", {Op::Read, 3, FaultKind::Status, EPROTO}, "fail to read data.\n",
     blackbox::status_of(LIBUSB_ERROR_IO), 2, 3},
    {"stall_in_the_middle_of_the_second_reply", {Op::Read, 4, FaultKind::Status, EPIPE}, "fail to read data.\n",
     blackbox::status_of(LIBUSB_ERROR_PIPE), 2, 4},
};

class FirstFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(FirstFailure, EndsTheListWithTheReaderGivenBack)
{
    const FailCase &c = GetParam();
    const model::Scenario s = model::with_fault(model::scenario("reply"), c.fault);
    model::UmockdevBus bus(s);
    blackbox::TempFile file(THREE);
    const blackbox::RunResult r = blackbox::run_args(bus, {"--commands=" + file.path()});
    const model::Trace t = bus.trace();

    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, c.status) << blackbox::describe(r);
    EXPECT_EQ(r.err, c.err);
    const std::vector<Bytes> sent = t.set_reports();
    ASSERT_EQ(sent.size(), c.sent) << blackbox::describe(t);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), THREE_SENT.begin()));
    std::string out;
    for (std::size_t i = 0; i < c.lines_printed; ++i)
        out += blackbox::report_line(s.devices[0].replies[i % 3].bytes);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(t.interface_events(), blackbox::GIVEN_BACK) << blackbox::describe(t);
    EXPECT_EQ(bus.driver_now(), "usbhid");
}

INSTANTIATE_TEST_SUITE_P(Table, FirstFailure, ::testing::ValuesIn(fail_cases), blackbox::RowName());

// A list that succeeds ends with the re-attach's status, as one command does.
TEST(Commands, EndsWithTheReattachStatus)
{
    model::UmockdevBus bus(model::scenario("unbound"));
    blackbox::TempFile file(THREE);
    const blackbox::RunResult r = blackbox::run_args(bus, {"--commands=" + file.path()});
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, blackbox::status_of(LIBUSB_ERROR_NOT_FOUND));
    EXPECT_EQ(r.err, "Fail to re-attach kernel driver with code -5");
    EXPECT_EQ(bus.trace().set_reports(), THREE_SENT);
}

// A stop in the second command's pause: nothing more is read or sent, the
// reader is given back, and the run ends by the signal.
TEST(Commands, StopInTheSecondPause)
{
    const model::Scenario &s = model::scenario("reply");
    model::UmockdevBus bus(s);
    blackbox::TempFile file(THREE);
    blackbox::RunOptions opt;
    opt.args = {"--commands=" + file.path()};
    bool second = false;
    opt.on_start = [&](pid_t pid) {
        second = blackbox::eventually([&] { return bus.trace().count(model::HID_SET_REPORT) >= 2; });
        ::kill(pid, SIGINT);
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);
    const model::Trace t = bus.trace();

    ASSERT_TRUE(second) << "the second command never came";
    EXPECT_FALSE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.signal, SIGINT);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(t.set_reports(), std::vector<Bytes>(THREE_SENT.begin(), THREE_SENT.begin() + 2));
    EXPECT_EQ(t.count(model::HID_GET_REPORT), 3u) << blackbox::describe(t);
    EXPECT_EQ(r.out, one_reply(s));
    EXPECT_EQ(t.interface_events(), blackbox::GIVEN_BACK);
    EXPECT_EQ(bus.driver_now(), "usbhid");
}

// ---- Output ---------------------------------------------------------------------------

TEST(Commands, JsonTellsEachReportsCommand)
{
    const model::Scenario &s = model::scenario("reply");
    const std::string name = reader_name(s.devices[0]);
    for (const bool fails : {false, true}) {
        model::UmockdevBus bus(fails ? model::with_fault(s, {Op::Read, 3, FaultKind::Status, EPIPE}) : s);
        blackbox::TempFile file(THREE);
        const blackbox::RunResult r = blackbox::run_args(bus, {"--json", "--commands=" + file.path()});
        std::vector<strict_json::Value> lines;
        ASSERT_NO_THROW(lines = strict_json::parse_lines(r.out)) << r.out;
        const std::size_t commands = fails ? 2 : 3;
        ASSERT_EQ(lines.size(), (fails ? 3 : 3 * commands) + 1) << r.out;
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            EXPECT_EQ(lines[i].keys(), (std::vector<std::string>{"type", "reader", "command", "report"})) << r.out;
            EXPECT_EQ(lines[i].at("command").text, std::to_string(i / 3 + 1)) << r.out;
            EXPECT_EQ(lines[i].at("reader").string(), name);
        }
        const strict_json::Value &end = lines.back();
        EXPECT_EQ(end.keys(), (std::vector<std::string>{"type", "reader", "status", "commands", "messages"}));
        EXPECT_EQ(end.at("commands").text, std::to_string(commands)) << r.out;
        EXPECT_EQ(end.at("status").text, fails ? std::to_string(blackbox::status_of(LIBUSB_ERROR_PIPE)) : "0");
        EXPECT_EQ(r.status, fails ? blackbox::status_of(LIBUSB_ERROR_PIPE) : 0);
    }
}

// Without --commands, --json prints no "command" and no "commands".
TEST(Commands, JsonWithoutAListIsAsBefore)
{
    model::UmockdevBus bus(model::scenario("reply"));
    const blackbox::RunResult r = blackbox::run_args(bus, {"--json", "-creview_all"});
    EXPECT_EQ(r.out.find("\"command"), std::string::npos) << r.out;
}

// "reply" holds one record, FID_01=41 42, in each command's reply.
TEST(Commands, RecordsOfEachCommandApart)
{
    const model::Scenario &s = model::scenario("reply");
    blackbox::TempFile file(THREE);
    {
        model::UmockdevBus bus(s);
        const blackbox::RunResult r = blackbox::run_args(bus, {"--records", "--commands=" + file.path()});
        EXPECT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
        EXPECT_EQ(r.out, "command 1\nFID_01=41 42  // AB\ncommand 2\nFID_01=41 42  // AB\n"
                         "command 3\nFID_01=41 42  // AB\n");
    }
    {
        model::UmockdevBus bus(s);
        const blackbox::RunResult r = blackbox::run_args(bus, {"--records", "--json", "--commands=" + file.path()});
        std::vector<strict_json::Value> lines;
        ASSERT_NO_THROW(lines = strict_json::parse_lines(r.out)) << r.out;
        ASSERT_EQ(lines.size(), 4u) << r.out;
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(lines[i].at("type").string(), "record");
            EXPECT_EQ(lines[i].at("command").text, std::to_string(i + 1)) << r.out;
            EXPECT_EQ(lines[i].at("value").string(), "41 42");
        }
        EXPECT_EQ(lines[3].at("commands").text, "3");
    }
}

TEST(Commands, VerboseNamesEachCommand)
{
    model::UmockdevBus bus(model::scenario("reply"));
    blackbox::TempFile file(THREE);
    const blackbox::RunResult r = blackbox::run_args(bus, {"--verbose", "--commands=" + file.path()});
    EXPECT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
    const std::size_t a = r.err.find("quodlin: command 1 of 3: review_all\n");
    const std::size_t b = r.err.find("quodlin: command 2 of 3: get_version\n");
    const std::size_t c = r.err.find("quodlin: command 3 of 3: 01 02 03 00\n");
    EXPECT_NE(a, std::string::npos) << r.err;
    EXPECT_LT(a, b) << r.err;
    EXPECT_LT(b, c) << r.err;
    EXPECT_NE(c, std::string::npos) << r.err;
}

// With --all each reader runs the whole list, in one claim of its own.
TEST(Commands, AllReadersEachRunTheList)
{
    const model::Scenario &s = model::scenario("three_same");
    model::UmockdevBus bus(s);
    blackbox::TempFile file(THREE);
    blackbox::RunOptions opt;
    opt.args = {"--all", "--commands=" + file.path()};
    opt.openers = s.devices.size();
    const blackbox::RunResult r = blackbox::run(bus, opt);
    EXPECT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
    std::map<std::string, std::string> by_reader;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        const std::size_t space = line.find(' ');
        ASSERT_NE(space, std::string::npos) << line;
        by_reader[line.substr(0, space)] += line.substr(space + 1) + "\n";
    }
    ASSERT_EQ(by_reader.size(), s.devices.size()) << r.out;
    for (std::size_t i = 0; i < s.devices.size(); ++i) {
        EXPECT_EQ(bus.trace(i).set_reports(), THREE_SENT) << i;
        EXPECT_EQ(bus.trace(i).interface_events(), blackbox::GIVEN_BACK) << i;
        EXPECT_EQ(by_reader[reader_name(s.devices[i])], times(one_reply(s, i), 3)) << i;
    }
}

}  // namespace
