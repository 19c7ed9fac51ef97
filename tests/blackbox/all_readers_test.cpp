// SPDX-License-Identifier: MIT
// --all: one command to every reader the selection picks, all at once. Each
// reply line after its reader's name, each message too; the status of the
// first reader in list order that failed; a stop or a closed pipe hands
// every reader back, and a kill leaves none without its driver.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "cases.h"
#include "strict_json.h"

namespace {

using blackbox::GIVEN_BACK;
using blackbox::Path;
using model::Bytes;
using model::Fault;
using model::FaultKind;
using model::Op;

const Bytes REV_ALL = {0x02, 0x52, 0x1f, 0x03, 0x4c};

// "ports", in list order: readers at 2-1, 1-3 and 1-2.4 (behind the hub
// 1-2), the hub, the root hub of bus 1.
const std::string R21 = "vid_0acd:pid_0520:bus_2:device_5";
const std::string R13 = "vid_0acd:pid_0520:bus_1:device_7";
const std::string R124 = "vid_0acd:pid_0520:bus_1:device_9";
const std::vector<std::string> PORTS_READERS = {R21, R13, R124};

// Each reader of s answers a reply of its own: two reports that carry its
// index, then the end-of-reply report; a line in the wrong reader's name
// shows.
model::Scenario own_replies(model::Scenario s)
{
    for (std::size_t i = 0; i < s.devices.size(); ++i) {
        const auto n = static_cast<std::uint8_t>(i);
        s.devices[i].replies = {{{0x06, n, 0x41, 0x42, 0x43, 0x44, 0x45, n}},
                                {{0x10, 0x20, n, 0x40, 0x50, 0x60, n, 0x80}},
                                model::end_of_reply()};
    }
    return s;
}

std::string reply_of(const model::Device &d)
{
    std::string out;
    for (const model::Report &r : d.replies)
        out += blackbox::report_line(r.bytes);
    return out;
}

// stdout taken apart by reader: each line must start with one of names and
// a space, and what follows is that reader's line as printed without --all.
std::map<std::string, std::string> by_reader(const std::string &out, const std::vector<std::string> &names)
{
    std::map<std::string, std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t space = line.find(' ');
        const std::string name = line.substr(0, space);
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << "a line of no reader's: " << line;
        EXPECT_NE(space, std::string::npos) << line;
        if (space != std::string::npos)
            lines[name] += line.substr(space + 1) + "\n";
    }
    EXPECT_TRUE(out.empty() || out.back() == '\n') << "the last line is cut: " << out;
    return lines;
}

// The lines of stderr, in any order: readers write them as they meet them.
std::multiset<std::string> lines_of(const std::string &err)
{
    std::multiset<std::string> lines;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line))
        lines.insert(line + "\n");
    EXPECT_TRUE(err.empty() || err.back() == '\n') << "a message without its line end: " << err;
    return lines;
}

// ---- Which readers, and what each says --------------------------------------------

struct AllCase {
    const char *name;
    const char *scenario;
    std::vector<std::string> args;
    std::vector<std::size_t> sent_to;  // the devices that get the command
    int status = 0;
    std::vector<std::string> err = {};  // the lines of stderr, in any order
    std::vector<std::pair<std::size_t, Fault>> faults = {};
    // Devices whose reply is cut short by their fault: they print nothing.
    std::vector<std::size_t> no_reply = {};
    std::vector<std::size_t> unbound = {};  // devices with no driver to re-attach
};

void PrintTo(const AllCase &c, std::ostream *os) { *os << c.name; }

const std::string NOT_FOUND_9_9 = "Device not found: vid_0acd:pid_0520 port=9-9\n";

const AllCase all_cases[] = {
    {"every_reader_over_usbfs", "ports", {"--all", "-creview_all"}, {0, 1, 2}},
    {"every_reader_through_hidraw", "ports", {"--hidraw", "-creview_all", "--all"}, {0, 1, 2}},
    {"anywhere_among_the_arguments", "ports", {"-creview_all", "--all", "-v0acd"}, {0, 1, 2}},
    {"narrowed_by_a_selector", "ports", {"--all", "-dbus_1", "-creview_all"}, {1, 2}},
    {"one_left_by_its_port", "ports", {"--port=1-2.4", "--all", "-creview_all"}, {2}},
    {"narrowed_by_a_serial_through_hidraw", "ports", {"--all", "--hidraw", "--serial=QL-0002", "-creview_all"}, {1}},
    // -dbus_1 names the hub and the root hub too: passed over, as always.
    {"hubs_passed_over", "ports", {"--all", "-dbus_1:", "-creview_all"}, {1, 2}},
    // A selector matches by substring: bus_1:device_1 is device_12 too.
    {"substring_reaches_device_12", "substring", {"--all", "-dbus_1:device_1", "-creview_all"}, {0, 1}},
    {"nothing_matches", "ports", {"--all", "--port=9-9", "-creview_all"}, {}, 252, {NOT_FOUND_9_9}},
    {"nothing_matches_through_hidraw", "ports", {"--all", "--hidraw", "--port=9-9", "-creview_all"}, {}, 252,
     {NOT_FOUND_9_9}},
    {"only_a_hub_matches", "ports", {"--all", "--port=1-2", "-creview_all"}, {}, 252,
     {"Device not found: vid_0acd:pid_0520 port=1-2\n"}},
    // With --wait, every match there once the first is: here all at once.
    {"waiting_takes_every_match_there", "ports", {"--wait=5", "--all", "-creview_all"}, {0, 1, 2}},
    {"waiting_for_none_gives_up", "ports", {"--all", "--wait=1", "--port=9-9", "-creview_all"}, {}, 252,
     {NOT_FOUND_9_9}},

    // One reader fails; the others go on, and its status is the run's.
    {"one_stalls_the_write", "ports", {"--all", "-creview_all"}, {0, 1, 2}, 247,
     {R13 + ": fail to write data.\n"}, {{1, {Op::Write, 0, FaultKind::Status, EPIPE}}}, {1}},
    {"one_stalls_a_read_through_hidraw", "ports", {"--all", "--hidraw", "-creview_all"}, {0, 1, 2}, 247,
     {R124 + ": fail to read data.\n"}, {{2, {Op::Read, 0, FaultKind::Status, EPIPE}}}, {2}},
    // The first reader in list order that failed gives the status, however
    // soon a later one failed: 1-3's read fails after the pause, 1-2.4's
    // claim at once.
    {"first_failure_in_list_order", "ports", {"--all", "-creview_all"}, {0, 1}, 247,
     {R13 + ": fail to read data.\n"},
     {{1, {Op::Read, 0, FaultKind::Status, EPIPE}}, {2, {Op::Claim, 0, FaultKind::Error, EBUSY}}}, {1}},
    {"a_later_one_fails_alone", "ports", {"--all", "-creview_all"}, {0, 1}, blackbox::status_of(-6), {},
     {{2, {Op::Claim, 0, FaultKind::Error, EBUSY}}}},
    // A failed re-attach counts, and its message gets a line end.
    {"one_has_no_driver_to_take_it_back", "ports", {"--all", "-creview_all"}, {0, 1, 2}, 251,
     {R21 + ": Fail to re-attach kernel driver with code -5\n"}, {}, {}, {0}},
    {"a_hidraw_node_missing", "ports", {"--all", "--hidraw", "-creview_all"}, {0, 2}, 252,
     {R13 + ": No hidraw node for " + R13 + "\n"}, {}, {}, {1}},
};

class AllReaders : public ::testing::TestWithParam<AllCase> {};

std::string name_of(const model::Device &d)
{
    return "vid_0acd:pid_0520:bus_" + std::to_string(d.bus) + ":device_" + std::to_string(d.address);
}

bool among(const std::vector<std::size_t> &v, std::size_t i) { return std::find(v.begin(), v.end(), i) != v.end(); }

TEST_P(AllReaders, EveryMatchGetsTheCommandAndSaysWhoItIs)
{
    const AllCase &c = GetParam();
    model::Scenario s = own_replies(model::scenario(c.scenario));
    std::vector<std::size_t> faulty;
    for (const auto &[device, fault] : c.faults) {
        s = model::with_fault(s, fault, device);
        faulty.push_back(device);
    }
    for (const std::size_t i : c.unbound) {
        s.devices[i].bound = false;
        s.devices[i].driver = "";
    }
    model::UmockdevBus bus(s);
    blackbox::RunOptions opt;
    opt.args = c.args;
    opt.openers = s.devices.size();
    const blackbox::RunResult r = blackbox::run(bus, opt);
    const bool hidraw = std::find(c.args.begin(), c.args.end(), "--hidraw") != c.args.end();

    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, c.status) << blackbox::describe(r);
    EXPECT_EQ(lines_of(r.err), std::multiset<std::string>(c.err.begin(), c.err.end())) << r.err;

    std::vector<std::string> names;
    std::map<std::string, std::string> want;
    for (std::size_t i = 0; i < s.devices.size(); ++i) {
        const model::Device &d = s.devices[i];
        names.push_back(name_of(d));
        const bool sent = among(c.sent_to, i);
        if (sent && !among(c.no_reply, i))
            want[name_of(d)] = reply_of(d);
        const model::Trace t = bus.trace(i);
        EXPECT_EQ(t.set_reports(), sent ? std::vector<Bytes>{REV_ALL} : std::vector<Bytes>{})
            << "device " << i << "\n"
            << blackbox::describe(t);
        // What matches nothing, a hub above all, is never opened.
        if (!sent && !among(faulty, i)) {
            EXPECT_TRUE(t.events.empty()) << "device " << i << " was touched\n" << blackbox::describe(t);
        }
        if (hidraw) {
            EXPECT_TRUE(t.interface_events().empty()) << "device " << i << "'s interface 0 was touched";
        }
        EXPECT_EQ(bus.driver_now(i), d.bound ? d.driver : "") << "device " << i;
    }
    EXPECT_EQ(by_reader(r.out, names), want) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Table, AllReaders, ::testing::ValuesIn(all_cases), blackbox::RowName());

// ---- At once, not one after another ------------------------------------------------

// The first reader's command is held until the other two have had theirs:
// a run that went one reader after another would never get there.
class AtOnce : public ::testing::TestWithParam<Path> {};

TEST_P(AtOnce, EveryReaderHasTheCommandWhileTheFirstIsStillWriting)
{
    // Over usbfs the first reader has the command and takes its time to
    // answer, as the kernel shows it: its submit returns. (A submit held in
    // the call would stop libusb's events for every reader meanwhile.)
    model::Fault hold{Op::Write, 0, FaultKind::Hold, 0};
    hold.accepted = GetParam() == Path::Usbfs;
    const model::Scenario s = model::with_fault(own_replies(model::scenario("ports")), hold, 0);
    model::UmockdevBus bus(s);
    blackbox::RunOptions opt;
    opt.args = blackbox::on_path(GetParam(), {"--all", "-creview_all"});
    opt.openers = s.devices.size();
    bool held = false;
    bool others = false;
    opt.on_start = [&](pid_t) {
        held = bus.wait_for_hold(std::chrono::seconds(20));
        others = blackbox::eventually(
            [&] { return !bus.trace(1).set_reports().empty() && !bus.trace(2).set_reports().empty(); });
        bus.let_go();
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);
    ASSERT_TRUE(held) << "the first reader's command never came";
    EXPECT_TRUE(others) << "the other readers waited for the first";
    EXPECT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
    EXPECT_EQ(by_reader(r.out, PORTS_READERS),
              (std::map<std::string, std::string>{
                  {R21, reply_of(s.devices[0])}, {R13, reply_of(s.devices[1])}, {R124, reply_of(s.devices[2])}}));
}

INSTANTIATE_TEST_SUITE_P(Path, AtOnce, ::testing::Values(Path::Usbfs, Path::Hidraw),
                         [](const ::testing::TestParamInfo<Path> &i) { return blackbox::path_name(i.param); });

// ---- Stopped from outside, and output that cannot be written -------------------------

// Every reader of s answers without end.
model::Scenario endless(model::Scenario s)
{
    for (model::Device &d : s.devices) {
        d.replies = {};
        d.endless = true;
    }
    return s;
}

// Every reader of "ports" went to the tool and back to usbhid.
void expect_readers_given_back(const model::UmockdevBus &bus)
{
    for (std::size_t i = 0; i < 3; ++i) {
        const model::Trace t = bus.trace(i);
        EXPECT_EQ(t.interface_events(), GIVEN_BACK) << "device " << i << "\n" << blackbox::describe(t);
        EXPECT_EQ(bus.driver_now(i), "usbhid") << "device " << i;
    }
}

// Each reader's lines as the tool printed them are every report it read,
// whole and in order; its interface 0 went to the tool and back to usbhid.
void expect_every_reader_back(const model::UmockdevBus &bus, const blackbox::RunResult &r, std::size_t readers,
                              std::size_t least = 1)
{
    const std::map<std::string, std::string> lines = by_reader(r.out, PORTS_READERS);
    for (std::size_t i = 0; i < readers; ++i) {
        const model::Trace t = bus.trace(i);
        EXPECT_EQ(t.interface_events(), GIVEN_BACK) << "device " << i << "\n" << blackbox::describe(t);
        EXPECT_EQ(bus.driver_now(i), "usbhid") << "device " << i;
        EXPECT_GE(t.get_reports().size(), least) << "device " << i;
        const auto mine = lines.find(PORTS_READERS[i]);
        EXPECT_EQ(mine == lines.end() ? "" : mine->second, blackbox::lines_of(t.get_reports())) << "device " << i;
    }
}

blackbox::RunOptions all_of_ports(std::vector<std::string> args = {"--all", "-creview_all"})
{
    blackbox::RunOptions opt;
    opt.args = std::move(args);
    opt.openers = 5;
    return opt;
}

// Sends sig once every reader of "ports" has answered a few reads, so that
// it lands in the middle of all three replies.
void signal_once_all_read(blackbox::RunOptions &opt, const model::UmockdevBus &bus, int sig)
{
    opt.on_output = [&bus, sig, done = false](pid_t pid, std::size_t, int) mutable {
        if (done)
            return;
        for (std::size_t i = 0; i < 3; ++i)
            if (bus.trace(i).get_reports().size() < 3)
                return;
        done = true;
        ::kill(pid, sig);
    };
}

struct SignalCase {
    const char *name;
    int sig;
};

void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

const SignalCase signal_cases[] = {{"sigint", SIGINT}, {"sigterm", SIGTERM}, {"sighup", SIGHUP}};

class StoppedMidReply : public ::testing::TestWithParam<SignalCase> {};

// Every reader is in the middle of an endless reply when the signal comes.
TEST_P(StoppedMidReply, EveryReaderIsHandedBackAndEveryLineIsWhole)
{
    model::UmockdevBus bus(endless(model::scenario("ports")));
    blackbox::RunOptions opt = all_of_ports();
    signal_once_all_read(opt, bus, GetParam().sig);
    const blackbox::RunResult r = blackbox::run(bus, opt);
    EXPECT_FALSE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.signal, GetParam().sig);
    EXPECT_EQ(r.err, "");
    expect_every_reader_back(bus, r, 3);
}

INSTANTIATE_TEST_SUITE_P(BySignal, StoppedMidReply, ::testing::ValuesIn(signal_cases), blackbox::RowName());

// One reader has stopped answering: the others' replies come out whole
// meanwhile, and a stop cancels its read and hands every reader back.
TEST(AllStopped, ASilentReaderKeepsNoneOfTheOthers)
{
    const model::Scenario s =
        model::with_fault(own_replies(model::scenario("ports")), {Op::Read, 0, FaultKind::Silent, 0}, 1);
    model::UmockdevBus bus(s);
    blackbox::RunOptions opt = all_of_ports();
    // The stop comes once the other two have printed their replies and the
    // silent reader's read is under way: on a busy machine its thread may
    // still be on its way to that read when the others are done.
    bool reading = false;
    opt.on_output = [&, done = false](pid_t pid, std::size_t lines, int) mutable {
        if (done || lines < 6)
            return;
        done = true;
        reading = blackbox::eventually([&] { return bus.trace(1).count(model::HID_GET_REPORT) > 0; });
        ::kill(pid, SIGINT);
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);
    EXPECT_TRUE(reading) << "the silent reader's read never came";
    EXPECT_FALSE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.signal, SIGINT);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(by_reader(r.out, PORTS_READERS),
              (std::map<std::string, std::string>{{R21, reply_of(s.devices[0])}, {R124, reply_of(s.devices[2])}}));
    expect_readers_given_back(bus);
    EXPECT_EQ(bus.trace(1).count(model::HID_GET_REPORT), 1u) << blackbox::describe(bus.trace(1));
    EXPECT_NE(bus.trace(1).first(model::EventKind::Discard), nullptr) << blackbox::describe(bus.trace(1));
}

// A stdout nobody reads: a stop hands every reader back while the tool
// still waits to finish its lines; once read again, no line is cut into by
// another and no report read is lost.
TEST(AllStopped, OnAFullPipeEveryReaderIsHandedBackFirst)
{
    model::UmockdevBus bus(endless(model::scenario("ports")));
    blackbox::RunOptions opt = all_of_ports();
    opt.stdout_pipe_size = 4096;
    bool blocked = false;
    bool connected = false;
    bool waiting = false;
    opt.on_output = [&, done = false](pid_t pid, std::size_t lines, int fd) mutable {
        if (done || lines < 3)
            return;
        done = true;
        blocked = blackbox::blocked_on_pipe(pid, fd);
        ::kill(pid, SIGTERM);
        connected = blackbox::eventually([&] {
            for (std::size_t i = 0; i < 3; ++i)
                if (bus.trace(i).first(model::EventKind::Connect) == nullptr)
                    return false;
            return true;
        });
        waiting = blackbox::still_running(pid);
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);
    EXPECT_TRUE(blocked);
    EXPECT_TRUE(connected) << "not every reader was handed back while the tool waited on stdout";
    EXPECT_TRUE(waiting) << "the tool did not wait to finish its lines";
    EXPECT_FALSE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.err, "");
    expect_every_reader_back(bus, r, 3);
}

// A stdout left non-blocking and read slowly: full, it is waited out, and
// the lines of the three readers stay whole.
TEST(AllOutput, NonBlockingStdoutKeepsEveryLineWhole)
{
    model::Scenario s = model::scenario("ports");
    for (std::size_t i = 0; i < 3; ++i) {
        std::vector<model::Report> &replies = s.devices[i].replies;
        replies.clear();
        for (int n = 0; n < 300; ++n)
            replies.push_back(model::filler_report(n + 1000 * static_cast<int>(i)));
        replies.push_back(model::end_of_reply());
    }
    model::UmockdevBus bus(s);
    blackbox::RunOptions opt = all_of_ports();
    int most_queued = 0;
    blackbox::read_slowly(opt, most_queued, 60);
    const blackbox::RunResult r = blackbox::run(bus, opt);
    EXPECT_GT(most_queued, 4096 - 60) << "the pipe never filled";
    EXPECT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(by_reader(r.out, PORTS_READERS),
              (std::map<std::string, std::string>{
                  {R21, reply_of(s.devices[0])}, {R13, reply_of(s.devices[1])}, {R124, reply_of(s.devices[2])}}));
}

// The program reading the output goes away: every reader stops and is
// handed back, and the tool ends by SIGPIPE.
TEST(AllOutput, AClosedPipeStopsEveryReader)
{
    model::UmockdevBus bus(endless(model::scenario("ports")));
    blackbox::RunOptions opt = all_of_ports();
    opt.close_stdout_after = 12;
    const blackbox::RunResult r = blackbox::run(bus, opt);
    EXPECT_FALSE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.signal, SIGPIPE);
    EXPECT_EQ(r.err, "");
    expect_readers_given_back(bus);
}

// A full disk: said once, in the name of the reader that met it, and every
// reader stops and is handed back.
TEST(AllOutput, AFullDiskIsSaidOnceAndStopsEveryReader)
{
    model::UmockdevBus bus(endless(model::scenario("ports")));
    blackbox::RunOptions opt = all_of_ports();
    opt.stdout_path = "/dev/full";
    const blackbox::RunResult r = blackbox::run(bus, opt);
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, 255);
    const std::string said = ": Cannot write output: No space left on device\n";
    std::set<std::string> may_say;
    for (const std::string &name : PORTS_READERS)
        may_say.insert(name + said);
    EXPECT_EQ(may_say.count(r.err), 1u) << r.err;
    expect_readers_given_back(bus);
}

// Killed outright in the middle of the replies: the watcher of each reader
// gives it its driver back.
TEST(AllStopped, AKillLeavesNoReaderWithoutItsDriver)
{
    model::UmockdevBus bus(endless(model::scenario("ports")));
    blackbox::RunOptions opt = all_of_ports();
    opt.watcher_acts = true;
    signal_once_all_read(opt, bus, SIGKILL);
    const blackbox::RunResult r = blackbox::run(bus, opt);
    EXPECT_FALSE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.left_behind, 3) << "a watcher for each reader";
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(blackbox::eventually([&] { return bus.driver_now(i) == "usbhid"; }))
            << "device " << i << " was left without its driver\n"
            << blackbox::describe(bus.trace(i));
    }
}

// ---- Runs that meet at a reader ------------------------------------------------------

// A run at one of the readers, beside --all: at that reader the two take
// turns, each exchange whole; the others do not wait.
TEST(AllMeet, ARunAtOneOfTheReadersTakesTurnsWithIt)
{
    const model::Scenario s = own_replies(model::scenario("ports"));
    model::UmockdevBus bus(s);
    blackbox::RunOptions one;
    one.args = {"--port=1-3", "-creview_all"};
    const blackbox::Together both = blackbox::run_together(bus, {all_of_ports(), one});
    const blackbox::RunResult &all = both.runs[0];
    EXPECT_TRUE(all.exited && all.status == 0) << blackbox::describe(all);
    EXPECT_EQ(all.err, "");
    EXPECT_EQ(by_reader(all.out, PORTS_READERS),
              (std::map<std::string, std::string>{
                  {R21, reply_of(s.devices[0])}, {R13, reply_of(s.devices[1])}, {R124, reply_of(s.devices[2])}}));
    EXPECT_TRUE(both.runs[1].exited && both.runs[1].status == 0) << blackbox::describe(both.runs[1]);
    EXPECT_EQ(both.runs[1].out, reply_of(s.devices[1]));
    EXPECT_EQ(blackbox::whole_exchanges(bus.trace(1)), 2u) << blackbox::describe(bus.trace(1));
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(bus.driver_now(i), "usbhid") << "device " << i;
}

// ---- With --json -------------------------------------------------------------------

// Each reader's report objects name it, in its order; then once every reader
// is back, an end object for each in list order, with its own status and
// messages; the run's status is the first failed reader's.
TEST(AllJson, ReportsNamedByTheirReaderThenAnEndForEach)
{
    const model::Scenario s =
        model::with_fault(own_replies(model::scenario("ports")), {Op::Read, 1, FaultKind::Status, EPIPE}, 1);
    model::UmockdevBus bus(s);
    blackbox::RunOptions opt = all_of_ports({"--all", "--json", "-creview_all"});
    const blackbox::RunResult r = blackbox::run(bus, opt);
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, 247);
    EXPECT_EQ(r.err, R13 + ": fail to read data.\n");
    std::vector<strict_json::Value> lines;
    EXPECT_NO_THROW(lines = strict_json::parse_lines(r.out)) << r.out;
    ASSERT_GE(lines.size(), 3u) << r.out;
    std::map<std::string, std::string> reports;
    for (std::size_t i = 0; i + 3 < lines.size(); ++i) {
        ASSERT_EQ(lines[i].at("type").string(), "report") << r.out;
        reports[lines[i].at("reader").string()] += lines[i].at("report").string() + " \n";
    }
    const std::string first_of_13 = blackbox::report_line(s.devices[1].replies[0].bytes);
    EXPECT_EQ(reports, (std::map<std::string, std::string>{
                           {R21, reply_of(s.devices[0])}, {R13, first_of_13}, {R124, reply_of(s.devices[2])}}));
    const struct {
        const std::string &reader;
        long long status;
        std::string messages;
    } ends[] = {{R21, 0, ""}, {R13, 247, R13 + ": fail to read data.\n"}, {R124, 0, ""}};
    for (std::size_t k = 0; k < 3; ++k) {
        const strict_json::Value &end = lines[lines.size() - 3 + k];
        EXPECT_EQ(end.at("type").string(), "end") << r.out;
        EXPECT_EQ(end.at("reader").string(), ends[k].reader);
        EXPECT_EQ(end.at("status").integer(), ends[k].status) << ends[k].reader;
        std::string said;
        for (const strict_json::Value &m : end.at("messages").items)
            said += m.string();
        EXPECT_EQ(said, ends[k].messages) << ends[k].reader;
    }
}

// A signal once one reader has answered and another has been unplugged,
// while the third still reads: the first two were handed back before it and
// keep their own ends (0; 252 with its messages), only the one it stopped
// says 128 + the signal, and the signal ends the run.
TEST(AllJson, ASignalIsTheEndOfTheReadersItStoppedOnly)
{
    model::Scenario s =
        model::with_fault(own_replies(model::scenario("ports")), {Op::Read, 1, FaultKind::Unplug, ENODEV}, 1);
    s.devices[2].replies = {};
    s.devices[2].endless = true;
    model::UmockdevBus bus(s);
    blackbox::RunOptions opt = all_of_ports({"--all", "--json", "-creview_all"});
    // Each of the first two has been given back (its re-attach tried) once
    // its device has seen the connect.
    opt.on_output = [&bus, done = false](pid_t pid, std::size_t, int) mutable {
        if (done || bus.trace(0).first(model::EventKind::Connect) == nullptr ||
            bus.trace(1).first(model::EventKind::Connect) == nullptr || bus.trace(2).get_reports().size() < 3)
            return;
        done = true;
        ::kill(pid, SIGINT);
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);
    EXPECT_FALSE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.signal, SIGINT);
    std::vector<strict_json::Value> lines;
    EXPECT_NO_THROW(lines = strict_json::parse_lines(r.out)) << r.out;
    ASSERT_GE(lines.size(), 3u) << r.out;
    const long long statuses[] = {0, 252, 128 + SIGINT};
    std::string said;
    for (std::size_t k = 0; k < 3; ++k) {
        const strict_json::Value &end = lines[lines.size() - 3 + k];
        EXPECT_EQ(end.at("type").string(), "end") << r.out;
        EXPECT_EQ(end.at("reader").string(), PORTS_READERS[k]);
        EXPECT_EQ(end.at("status").integer(), statuses[k]) << PORTS_READERS[k];
        std::string mine;
        for (const strict_json::Value &m : end.at("messages").items)
            mine += m.string();
        EXPECT_EQ(mine.empty(), k != 1) << PORTS_READERS[k] << ": " << mine;
        said += mine;
    }
    EXPECT_EQ(said.rfind(R13 + ": fail to read data.\n", 0), 0u) << said;
    EXPECT_EQ(said, r.err);
    for (const std::size_t i : {std::size_t{0}, std::size_t{2}})
        EXPECT_EQ(bus.driver_now(i), "usbhid") << "device " << i;
}

// ---- With --records ----------------------------------------------------------------

// Each reader answers a settings record of its own (FID_01 = 41, then 42 plus
// its index), fill after it. Once every reader is back their records come in
// list order, each line after its reader's name; as JSON each record object
// names its reader and comes before that reader's end object.
TEST(AllRecords, EachReadersRecordsAfterItsName)
{
    model::Scenario s = model::scenario("ports");
    for (std::size_t i = 0; i < s.devices.size(); ++i)
        s.devices[i].replies = {{{0x06, 0x02, 0x01, 0x02, 0x41, static_cast<std::uint8_t>(0x42 + i), 0x00, 0x00}},
                                model::end_of_reply()};
    {
        model::UmockdevBus bus(s);
        const blackbox::RunResult r = blackbox::run(bus, all_of_ports({"--all", "--records", "-creview_all"}));
        EXPECT_TRUE(r.exited) << blackbox::describe(r);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, R21 + " FID_01=41 42  // AB\n" + R13 + " FID_01=41 43  // AC\n" + R124 +
                             " FID_01=41 44  // AD\n");
    }
    model::UmockdevBus bus(s);
    const blackbox::RunResult r = blackbox::run(bus, all_of_ports({"--all", "--json", "--records", "-creview_all"}));
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<strict_json::Value> lines;
    EXPECT_NO_THROW(lines = strict_json::parse_lines(r.out)) << r.out;
    ASSERT_EQ(lines.size(), 6u) << r.out;
    const char *const texts[] = {"AB", "AC", "AD"};
    for (std::size_t k = 0; k < 3; ++k) {
        const strict_json::Value &record = lines[2 * k];
        EXPECT_EQ(record.at("type").string(), "record") << r.out;
        EXPECT_EQ(record.at("reader").string(), PORTS_READERS[k]);
        EXPECT_EQ(record.at("id").integer(), 1);
        EXPECT_EQ(record.at("text").string(), texts[k]);
        const strict_json::Value &end = lines[2 * k + 1];
        EXPECT_EQ(end.at("type").string(), "end") << r.out;
        EXPECT_EQ(end.at("reader").string(), PORTS_READERS[k]);
        EXPECT_EQ(end.at("status").integer(), 0);
    }
}

struct RefusedCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string out = "";
};

void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

const RefusedCase refused_cases[] = {
    {"empty_selector", {"--all", "-d", "-creview_all"}, 255, ""},
    // Nothing matched: the one end of the run, as without --all.
    {"nothing_matches_in_json", {"--all", "--json", "--port=9-9", "-creview_all"}, 252, NOT_FOUND_9_9,
     "{\"type\":\"end\",\"reader\":null,\"status\":252,\"messages\":[\"Device not found: vid_0acd:pid_0520 "
     "port=9-9\\n\"]}\n"},
};

class AllRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(AllRefused, NothingIsTaken)
{
    const RefusedCase &c = GetParam();
    model::UmockdevBus bus(model::scenario("ports"));
    const blackbox::RunResult r = blackbox::run_args(bus, c.args);
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
    EXPECT_FALSE(blackbox::any_opened(bus, bus.devices()));
}

INSTANTIATE_TEST_SUITE_P(Table, AllRefused, ::testing::ValuesIn(refused_cases), blackbox::RowName());

}  // namespace
