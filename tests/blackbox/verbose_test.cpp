// SPDX-License-Identifier: MIT
// --verbose: a line a step of the exchange on stderr, and on a failure its
// cause and the way out, through both paths; the fixed messages and stdout
// exactly as without it. Also the runs for which sysfs has no directory of
// the reader: gone since it was chosen, or no /sys at all (a container),
// where the usbfs exchange still runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>

#include "cases.h"
#include "strict_json.h"

namespace {

using blackbox::Path;
using model::EventKind;
using model::Fault;
using model::FaultKind;
using model::Op;

constexpr int ACCESS = -3;     // LIBUSB_ERROR_ACCESS
constexpr int NO_DEVICE = -4;  // LIBUSB_ERROR_NO_DEVICE
constexpr int BUSY = -6;       // LIBUSB_ERROR_BUSY
constexpr int NOT_FOUND = -5;  // LIBUSB_ERROR_NOT_FOUND

const std::string STEP = "quodlin: ";
const std::string NAME_3_9 = "vid_0acd:pid_0520:bus_3:device_9";
const std::string USBFS_NODE = "/dev/bus/usb/003/009";
const std::string SYSFS_3_1 = "/sys/bus/usb/devices/3-1";
const std::string REPLY = blackbox::lines_of({{0x06, 0x02, 0x01, 0x02, 0x41, 0x42, 0x03, 0x47},
                                              {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80},
                                              {0x15, 0, 0, 0, 0, 0, 0, 0}});

// The step lines of stderr, without their "quodlin: ".
std::vector<std::string> steps(const std::string &err)
{
    std::vector<std::string> out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(STEP, 0) == 0)
            out.push_back(line.substr(STEP.size()));
    return out;
}

// stderr with the step lines taken out, and the line end that put a step
// line after a fixed message without one: what stderr is without --verbose.
// Fails the test where a step line does not begin a line of its own.
std::string without_steps(const std::string &err)
{
    static const std::regex unended("(Fail to re-attach kernel driver with code -?[0-9]+|failed to get device descriptor)\n$");
    std::string kept;
    std::size_t at = 0;
    while (at < err.size()) {
        const std::size_t end = err.find('\n', at);
        const std::size_t next = end == std::string::npos ? err.size() : end + 1;
        if (err.compare(at, STEP.size(), STEP) == 0) {
            if (std::regex_search(kept, unended))
                kept.pop_back();
        } else {
            kept.append(err, at, next - at);
        }
        at = next;
    }
    for (std::size_t p = err.find(STEP); p != std::string::npos; p = err.find(STEP, p + 1))
        EXPECT_TRUE(p == 0 || err[p - 1] == '\n') << "a step line in the middle of a line:\n" << err;
    return kept;
}

// Every step line matches its pattern, in order, and there are no others.
void expect_steps(const std::string &err, const std::vector<std::string> &patterns)
{
    const std::vector<std::string> got = steps(err);
    std::string all;
    for (const std::string &s : got)
        all += "  " + s + "\n";
    ASSERT_EQ(got.size(), patterns.size()) << all;
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(std::regex_match(got[i], std::regex(patterns[i]))) << "step " << i << ": " << got[i]
                                                                        << "\nexpected: " << patterns[i] << "\n"
                                                                        << all;
}

// Some step line contains each text, in this order, others between them.
void expect_steps_include(const std::string &err, const std::vector<std::string> &texts)
{
    const std::vector<std::string> got = steps(err);
    std::string all;
    for (const std::string &s : got)
        all += "  " + s + "\n";
    std::size_t i = 0;
    for (const std::string &t : texts) {
        while (i < got.size() && got[i].find(t) == std::string::npos)
            ++i;
        ASSERT_LT(i, got.size()) << "no step line with \"" << t << "\" (in this order) among:\n" << all;
        ++i;
    }
}

std::string group_name(gid_t gid)
{
    const group *g = ::getgrgid(gid);
    return g != nullptr ? g->gr_name : std::to_string(gid);
}

// ---- A good exchange, step by step ---------------------------------------------

const std::vector<std::string> USBFS_STEPS = {
    "chose " + NAME_3_9 + " port=3-1 serial=- \\(1 matched\\)",
    "opened " + USBFS_NODE,
    "waited [0-9]+ ms for the turn on " + SYSFS_3_1,
    "detached usbhid",
    "claimed interface 0",
    "sent 02 52 1f 03 4c",
    "paused 500 ms",
    "read 06 02 01 02 41 42 03 47",
    "read 10 20 30 40 50 60 70 80",
    "read 15 00 00 00 00 00 00 00",
    "gave interface 0 back",
    "exit 0: success",
};

const std::vector<std::string> HIDRAW_STEPS = {
    "chose " + NAME_3_9 + " port=3-1 serial=- \\(1 matched\\)",
    "waited [0-9]+ ms for the turn on " + SYSFS_3_1,
    "opened /dev/hidraw0",
    "sent 02 52 1f 03 4c",
    "paused 500 ms",
    "read 06 02 01 02 41 42 03 47",
    "read 10 20 30 40 50 60 70 80",
    "read 15 00 00 00 00 00 00 00",
    "closed /dev/hidraw0",
    "exit 0: success",
};

class GoodExchange : public ::testing::TestWithParam<Path> {};

TEST_P(GoodExchange, TellsEveryStepAndChangesNothingElse)
{
    const Path path = GetParam();
    model::UmockdevBus plain_bus(model::scenario("reply"));
    model::UmockdevBus bus(model::scenario("reply"));
    const blackbox::RunResult plain = blackbox::run_args(plain_bus, on_path(path, {"-creview_all"}));
    const blackbox::RunResult told = blackbox::run_args(bus, on_path(path, {"-creview_all", "--verbose"}));

    ASSERT_TRUE(told.exited) << blackbox::describe(told);
    EXPECT_EQ(told.status, 0);
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(told.out, REPLY);
    EXPECT_EQ(told.out, plain.out);
    EXPECT_EQ(without_steps(told.err), "");
    expect_steps(told.err, path == Path::Usbfs ? USBFS_STEPS : HIDRAW_STEPS);
    // What went over the wire is the same too.
    EXPECT_EQ(blackbox::all_writes(bus, 1), blackbox::all_writes(plain_bus, 1));
    EXPECT_EQ(blackbox::all_writes(bus, 1), (std::vector<model::Bytes>{{0x02, 0x52, 0x1f, 0x03, 0x4c}}));
}

INSTANTIATE_TEST_SUITE_P(Through, GoodExchange, ::testing::Values(Path::Usbfs, Path::Hidraw),
                         [](const ::testing::TestParamInfo<Path> &p) { return blackbox::path_name(p.param); });

// A command of nine bytes goes out in two chunks, each its own step; the
// check byte is the one sent.
TEST(Verbose, EachChunkSentIsAStep)
{
    model::UmockdevBus bus(model::scenario("one"));
    const blackbox::RunResult r = blackbox::run_args(bus, {"--verbose", "-h01 02 03 04 05 06 07 08 00"});
    EXPECT_EQ(r.status, 0) << blackbox::describe(r);
    expect_steps_include(r.err, {"sent 01 02 03 04 05 06 07 08", "sent 08", "paused 500 ms"});
}

// Of several readers alike the first is chosen, and the count says so.
TEST(Verbose, SaysHowManyMatched)
{
    model::UmockdevBus bus(model::scenario("three_same"));
    const blackbox::RunResult r = blackbox::run_args(bus, {"-creview_all", "--verbose"});
    EXPECT_EQ(r.status, 0) << blackbox::describe(r);
    expect_steps_include(r.err, {"chose vid_0acd:pid_0520:bus_2:device_7 port=2-3 serial=- (3 matched)"});
}

// ---- Failures: the same fixed messages, then the cause and the way out ------------

struct FailureCase {
    const char *name;
    model::Scenario scenario;
    Path path;
    std::string err;  // stderr without --verbose
    int status;
    std::vector<std::string> told;  // texts of step lines, in order
    bool as_nobody = false;
    bool hold_node = false;  // the test keeps the usbfs node open
};

model::Scenario faulty(const char *name, Fault f) { return model::with_fault(model::scenario(name), f); }

std::vector<FailureCase> failure_cases()
{
    const std::string nobody = "you are nobody (uid 65534), in groups " + group_name(65534);
    return {
        // No permission to open the node: silent over usbfs, named with
        // --hidraw; either way what the node allows and who asks.
        {"no_permission_usbfs", model::scenario("one"), Path::Usbfs, "", blackbox::status_of(ACCESS),
         {"chose " + NAME_3_9, "no permission to open " + USBFS_NODE,
          USBFS_NODE + ": owner root, group root, mode crw-r--r--, no ACL", nobody, "the udev rule ",
          "exit 253: no permission"},
         true},
        {"no_permission_hidraw", faulty("one", {Op::HidrawOpen, 0, FaultKind::Error, EACCES}), Path::Hidraw,
         "Cannot open /dev/hidraw0: Permission denied\n", blackbox::status_of(ACCESS),
         {"chose " + NAME_3_9, "no permission to open /dev/hidraw0",
          "/dev/hidraw0: owner root, group root, mode c---------, no ACL", nobody, "its hidraw line",
          "exit 253: no permission"},
         true},
        // Another program has claimed interface 0: found through /proc
        // where it can be, otherwise fuser is the way to find it.
        {"claimed_holder_unseen", faulty("one", {Op::Claim, 0, FaultKind::Error, EBUSY}), Path::Usbfs, "",
         blackbox::status_of(BUSY),
         {"detached usbhid", "interface 0 is claimed by another program",
          "as root, fuser -v " + USBFS_NODE + " finds it", "exit 250: busy"}},
        {"claimed_holder_seen", faulty("one", {Op::Claim, 0, FaultKind::Error, EBUSY}), Path::Usbfs, "",
         blackbox::status_of(BUSY),
         {"interface 0 is claimed by another program",
          USBFS_NODE + " is open in process " + std::to_string(::getpid()) + " (", "exit 250: busy"},
         false, true},
        // No hidraw node: which driver there is, and the way out.
        {"no_hidraw_node", model::scenario("unbound"), Path::Hidraw, "No hidraw node for " + NAME_3_9 + "\n",
         blackbox::status_of(NO_DEVICE),
         {"interface 0 of " + NAME_3_9 + " has no hidraw node: no driver is bound to it", "send without --hidraw",
          "exit 252: no such device"}},
        // The re-attach message has no line end: the steps after it start
        // on a line of their own.
        {"reattach_fails", model::scenario("unbound"), Path::Usbfs,
         "Fail to re-attach kernel driver with code " + std::to_string(NOT_FOUND), blackbox::status_of(NOT_FOUND),
         {"read 15 00 00 00 00 00 00 00", "gave interface 0 back, but no driver took it", "exit 251: not found"}},
        // A transfer that fails says which, and the code.
        {"read_stalls", faulty("reply", {Op::Read, 1, FaultKind::Status, EPIPE}), Path::Usbfs,
         "fail to read data.\n", blackbox::status_of(-9),
         {"read 06 02 01 02 41 42 03 47", "read failed: stalled", "a stalled GET_REPORT is the reader having no report",
          "gave interface 0 back", "exit 247: stalled"}},
        {"write_stalls", faulty("reply", {Op::Write, 0, FaultKind::Status, EPIPE}), Path::Usbfs,
         "fail to write data.\n", blackbox::status_of(-9),
         {"write failed: stalled", "a stalled SET_REPORT is the reader refusing the report", "gave interface 0 back",
          "exit 247: stalled"}},
    };
}

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class Failures : public ::testing::TestWithParam<FailureCase> {};

// Runs the row on a bus of its own, with --verbose or without.
blackbox::RunResult run_row(const FailureCase &c, bool verbose)
{
    model::UmockdevBus bus(c.scenario);
    // A file of the node held open here, as another program would.
    int held = -1;
    if (c.hold_node)
        held = ::open((bus.root_dir() + USBFS_NODE).c_str(), O_RDONLY | O_CLOEXEC);
    blackbox::RunOptions opt;
    opt.args = on_path(c.path, {"-creview_all"});
    if (verbose)
        opt.args.push_back("--verbose");
    opt.as_nobody = c.as_nobody;
    const blackbox::RunResult r = blackbox::run(bus, opt);
    if (held >= 0)
        ::close(held);
    return r;
}

// The udev rule the tool finds: it looks where the system keeps such rules,
// and an install of the package on this machine (the install tests make
// one) puts the rule there while other tests run. "" when there is none.
std::string rule_on_this_machine()
{
    for (const char *p : {"/etc/udev/rules.d/70-quodlin.rules", "/etc/udev/rules.d/70-quodlin-local.rules",
                          "/usr/lib/udev/rules.d/70-quodlin.rules", "/lib/udev/rules.d/70-quodlin.rules",
                          "/usr/local/lib/udev/rules.d/70-quodlin.rules"})
        if (::access(p, F_OK) == 0)
            return p;
    return "";
}

// A row's steps on this machine: with the rule installed, its step names
// the rule found in place of the line of it to install.
std::vector<std::string> told_here(const FailureCase &c, const std::string &rule)
{
    std::vector<std::string> told = c.told;
    for (std::string &s : told)
        if (!rule.empty() && (s == "its hidraw line" || s == "the udev rule "))
            s = "the udev rule is installed (" + rule + "): replug the reader so that it applies";
    return told;
}

TEST_P(Failures, ExplainedWithTheFixedMessagesUnchanged)
{
    const FailureCase &c = GetParam();
    std::string rule;
    blackbox::RunResult plain;
    blackbox::RunResult told;
    // Again when the rule came or went while the row ran.
    for (bool same = false; !same;) {
        rule = rule_on_this_machine();
        plain = run_row(c, false);
        told = run_row(c, true);
        same = rule == rule_on_this_machine();
    }

    EXPECT_TRUE(plain.exited) << blackbox::describe(plain);
    EXPECT_EQ(plain.status, c.status) << blackbox::describe(plain);
    EXPECT_EQ(plain.err, c.err);
    EXPECT_TRUE(told.exited) << blackbox::describe(told);
    EXPECT_EQ(told.status, c.status) << blackbox::describe(told);
    EXPECT_EQ(told.out, plain.out);
    EXPECT_EQ(without_steps(told.err), c.err) << told.err;
    expect_steps_include(told.err, told_here(c, rule));
}

INSTANTIATE_TEST_SUITE_P(Table, Failures, ::testing::ValuesIn(failure_cases()), blackbox::RowName());

// Another program has claimed interface 0 and this test holds the node
// open, while every other process's files are on a mount that no longer
// answers, where a stat() through /proc/PID/fd never returns. The holder is
// found from the links' text, never by following one; only once the driver
// has interface 0 back, and the run ends as it would have.
TEST(Verbose, ClaimedHolderIsFoundWithoutFollowingALink)
{
    model::UmockdevBus bus(model::with_fault(model::scenario("one"), {Op::Claim, 0, FaultKind::Error, EBUSY}));
    const int held = ::open((bus.root_dir() + USBFS_NODE).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const blackbox::TempFile dir("");
    const std::string mark = dir.dir() + "/stuck";
    blackbox::RunOptions opt;
    opt.args = {"--verbose", "-creview_all"};
    opt.interpose_fail = "proc_fd_stuck";
    opt.env = {"QUODLIN_INTERPOSE_MARK=" + mark};
    bool stuck = false;
    bool ended = false;
    opt.on_start = [&](pid_t pid) {
        blackbox::eventually([&] { return ::access(mark.c_str(), F_OK) == 0 || !blackbox::still_running(pid); });
        stuck = ::access(mark.c_str(), F_OK) == 0;
        // Stuck, a stop must still end it.
        if (stuck)
            ::kill(pid, SIGINT);
        ended = blackbox::eventually([&] { return !blackbox::still_running(pid); });
        if (!ended)
            ::kill(pid, SIGKILL);
    };
    opt.watcher_acts = true;
    const blackbox::RunResult r = blackbox::run(bus, opt);
    ::close(held);

    EXPECT_FALSE(stuck) << "a link into another process's files was followed";
    EXPECT_TRUE(ended) << "the run hung looking for who holds the node";
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, blackbox::status_of(BUSY)) << blackbox::describe(r);
    EXPECT_EQ(without_steps(r.err), "");
    expect_steps_include(r.err, {"detached usbhid", "interface 0 is claimed by another program",
                                 "gave interface 0 back",
                                 USBFS_NODE + " is open in process " + std::to_string(::getpid()) + " (",
                                 "exit 250: busy"});
    EXPECT_EQ(bus.driver_now(), "usbhid");
}

// Another run has the turn for the whole wait: which process it is.
class TurnBusy : public ::testing::TestWithParam<Path> {};

TEST_P(TurnBusy, NamesTheProcessThatHasTheTurn)
{
    model::UmockdevBus bus(model::scenario("one"));
    const std::string dir = bus.root_dir() + SYSFS_3_1;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << dir;
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const blackbox::RunResult r = blackbox::run_args(bus, on_path(GetParam(), {"--verbose", "-creview_all"}));
    ::close(fd);

    EXPECT_EQ(r.status, blackbox::status_of(BUSY)) << blackbox::describe(r);
    EXPECT_EQ(without_steps(r.err), "Device busy: " + NAME_3_9 + "\n");
    expect_steps_include(r.err, {"another run had the reader for the whole",
                                 "the turn is held by process " + std::to_string(::getpid()) + " (",
                                 "exit 250: busy"});
}

INSTANTIATE_TEST_SUITE_P(Through, TurnBusy, ::testing::Values(Path::Usbfs, Path::Hidraw),
                         [](const ::testing::TestParamInfo<Path> &p) { return blackbox::path_name(p.param); });

// ---- No sysfs directory for a reader libusb reaches ------------------------------

// What the tool finds of sysfs, libusb having listed the devices through it
// as ever: no directory for the reader (it has gone since), or no
// /sys/bus/usb/devices at all (a container without sysfs).
enum class Taken { Directory, AllOfSysfs };

struct SysfsCase {
    const char *name;
    Taken taken;
    Path path;
    std::string err;
    int status;
    std::string out;
    std::vector<std::string> told;
};

const SysfsCase sysfs_cases[] = {
    {"gone_usbfs", Taken::Directory, Path::Usbfs, "Device not found: vid_0acd:pid_0520\n",
     blackbox::status_of(NO_DEVICE), "",
     {"opened " + USBFS_NODE, NAME_3_9 + " has gone since it was chosen", "exit 252: no such device"}},
    {"gone_hidraw", Taken::Directory, Path::Hidraw, "Device not found: vid_0acd:pid_0520\n",
     blackbox::status_of(NO_DEVICE), "", {NAME_3_9 + " has gone since it was chosen", "exit 252: no such device"}},
    {"gone_usbfs_by_port", Taken::Directory, Path::Usbfs, "Device not found: vid_0acd:pid_0520 port=3-1\n",
     blackbox::status_of(NO_DEVICE), "", {NAME_3_9 + " has gone since it was chosen"}},
    {"no_sysfs_usbfs_runs", Taken::AllOfSysfs, Path::Usbfs, "", 0, REPLY,
     {"opened " + USBFS_NODE, "no sysfs directory " + SYSFS_3_1 + ": No such file or directory",
      "taking the turn on " + USBFS_NODE + " instead", " ms for the turn on " + USBFS_NODE,
      "detached the kernel driver", "sent 02 52 1f 03 4c", "read 15 00 00 00 00 00 00 00", "gave interface 0 back",
      "exit 0: success"}},
    {"no_sysfs_hidraw_has_no_node", Taken::AllOfSysfs, Path::Hidraw, "No hidraw node for " + NAME_3_9 + "\n",
     blackbox::status_of(NO_DEVICE), "",
     {"no sysfs directory " + SYSFS_3_1, "the hidraw node is found through sysfs", "exit 252: no such device"}},
};

void PrintTo(const SysfsCase &c, std::ostream *os) { *os << c.name; }

blackbox::RunOptions without_sysfs(Taken taken, std::vector<std::string> args)
{
    blackbox::RunOptions opt;
    opt.args = std::move(args);
    opt.interpose_fail = taken == Taken::Directory ? "sysfs_gone" : "sysfs_none";
    // The usbfs run without sysfs has a file of the node for its turn, and
    // its watcher one of its own, beside libusb's.
    if (taken == Taken::AllOfSysfs)
        opt.openers = 3;
    return opt;
}

class NoSysfs : public ::testing::TestWithParam<SysfsCase> {};

TEST_P(NoSysfs, SaidAndDoneAsTheRowSays)
{
    const SysfsCase &c = GetParam();
    const bool runs = c.status == 0;
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "--verbose" : "plain");
        model::UmockdevBus bus(model::scenario("reply"));
        std::vector<std::string> args = on_path(c.path, {"-creview_all"});
        if (c.err.find("port=") != std::string::npos)
            args.push_back("--port=3-1");
        if (verbose)
            args.push_back("--verbose");
        const blackbox::RunResult r = blackbox::run(bus, without_sysfs(c.taken, args));
        EXPECT_TRUE(r.exited) << blackbox::describe(r);
        EXPECT_EQ(r.status, c.status) << blackbox::describe(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(verbose ? without_steps(r.err) : r.err, c.err);
        if (verbose)
            expect_steps_include(r.err, c.told);
        const model::Trace t = bus.trace();
        if (runs) {
            EXPECT_EQ(t.of_client(1).interface_events(), blackbox::GIVEN_BACK) << blackbox::describe(t);
        } else {
            // Nothing was taken nor sent.
            EXPECT_TRUE(t.interface_events().empty()) << blackbox::describe(t);
            EXPECT_TRUE(t.set_reports().empty()) << blackbox::describe(t);
        }
        EXPECT_EQ(bus.driver_now(), "usbhid");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NoSysfs, ::testing::ValuesIn(sysfs_cases), blackbox::RowName());

// Killed while it holds interface 0 without sysfs: its watcher, which
// opened the node itself when it was told the reader was taken, gives the
// interface back through that file.
TEST(NoSysfsWatcher, GivesTheInterfaceBackThroughItsOwnFile)
{
    model::UmockdevBus bus(model::scenario("reply"));
    blackbox::RunOptions opt = without_sysfs(Taken::AllOfSysfs, {"-creview_all"});
    opt.watcher_acts = true;
    bool reached = false;
    opt.on_start = [&](pid_t pid) {
        // In the pause, the command out and nothing read yet, with the
        // watcher's own file of the node open.
        reached = blackbox::eventually([&] {
            const model::Trace t = bus.trace();
            return t.count(model::HID_SET_REPORT) >= 1 && t.clients().size() >= 3;
        });
        ::kill(pid, SIGKILL);
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);
    ASSERT_TRUE(reached) << blackbox::describe(bus.trace());
    EXPECT_EQ(r.signal, SIGKILL);
    const model::Trace t = bus.trace();
    // The tool's libusb file, its turn's file, the watcher's file.
    ASSERT_EQ(t.clients().size(), 3u) << blackbox::describe(t);
    const int watcher = t.clients()[2];
    EXPECT_EQ(t.of_client(t.clients()[0]).interface_events(), blackbox::TAKEN) << blackbox::describe(t);
    EXPECT_TRUE(t.of_client(t.clients()[1]).interface_events().empty()) << blackbox::describe(t);
    // It gave the interface back through its own file, and did nothing else.
    const model::Trace mine = t.of_client(watcher);
    const model::Event *opened = mine.first(EventKind::Open);
    const model::Event *back = mine.last(EventKind::Connect);
    ASSERT_NE(opened, nullptr) << blackbox::describe(t);
    ASSERT_NE(back, nullptr) << blackbox::describe(t);
    EXPECT_GE(back->result, 0) << blackbox::describe(t);
    const model::Trace tool = t.of_client(t.clients()[0]);
    const model::Event *dropped = tool.first(EventKind::Dropped);
    ASSERT_NE(dropped, nullptr) << blackbox::describe(t);
    EXPECT_GT(back->t_ns, dropped->t_ns) << blackbox::describe(t);
    for (const model::Event &e : mine.events)
        EXPECT_TRUE(e.kind == EventKind::Open || e.kind == EventKind::Close || e.kind == EventKind::GetDriver ||
                    e.kind == EventKind::Connect)
            << blackbox::describe(t);
    EXPECT_EQ(bus.driver_now(), "usbhid");
}

// A good exchange without sysfs leaves its watcher's file alone: it opened
// it, and closed it, doing nothing with it.
TEST(NoSysfsWatcher, TouchesNothingAfterAGoodExchange)
{
    model::UmockdevBus bus(model::scenario("reply"));
    const blackbox::RunResult r = blackbox::run(bus, without_sysfs(Taken::AllOfSysfs, {"-creview_all"}));
    EXPECT_EQ(r.status, 0) << blackbox::describe(r);
    const model::Trace t = bus.trace();
    ASSERT_EQ(t.clients().size(), 3u) << blackbox::describe(t);
    for (const int other : {t.clients()[1], t.clients()[2]})
        for (const model::Event &e : t.of_client(other).events)
            EXPECT_TRUE(e.kind == EventKind::Open || e.kind == EventKind::Close) << blackbox::describe(t);
}

// ---- What --verbose leaves alone, and where it ends ----------------------------

// A listing ignores it: the same lines, nothing on stderr.
TEST(Verbose, ListingIgnoresIt)
{
    model::UmockdevBus bus(model::scenario("three_same"));
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-l"}, std::vector<std::string>{"--long"}}) {
        std::vector<std::string> told = args;
        told.push_back("--verbose");
        const blackbox::RunResult plain = blackbox::run_args(bus, args);
        model::UmockdevBus told_bus(model::scenario("three_same"));
        const blackbox::RunResult r = blackbox::run_args(told_bus, told);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, plain.out);
        EXPECT_EQ(r.err, "");
    }
}

// ...but for its errors: the fixed message as it is, then the exit on a
// line of its own.
TEST(Verbose, ListingErrorEndsWithTheExit)
{
    model::UmockdevBus bus(model::scenario("one"));
    blackbox::RunOptions opt;
    opt.args = {"--verbose"};
    opt.interpose_fail = "descriptor";
    opt.interpose_code = -99;
    const blackbox::RunResult r = blackbox::run(bus, opt);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "failed to get device descriptor\nquodlin: exit 255: error\n");
}

// An argument error is not an exchange: as without it, but for the line
// on what was meant (below).
TEST(Verbose, ArgumentErrorsAsWithout)
{
    model::UmockdevBus bus(model::scenario("one"));
    const blackbox::RunResult r = blackbox::run_args(bus, {"--verbose", "-x"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(without_steps(r.err), blackbox::UNKNOWN_PARAMETER);
    EXPECT_FALSE(blackbox::any_opened(bus, 1));
}

// Ended by a signal: the exit is said before the signal is raised again.
TEST(Verbose, SignalEndSaidBeforeItIsRaised)
{
    model::UmockdevBus bus(model::scenario("endless"));
    blackbox::RunOptions opt;
    opt.args = {"--verbose", "-creview_all"};
    opt.signals_after = {{2, SIGINT}};
    const blackbox::RunResult r = blackbox::run(bus, opt);
    EXPECT_FALSE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.signal, SIGINT);
    EXPECT_EQ(without_steps(r.err), "");
    ASSERT_FALSE(steps(r.err).empty()) << r.err;
    EXPECT_EQ(steps(r.err).back(), "exit 130: ended by SIGINT");
    expect_steps_include(r.err, {"gave interface 0 back", "exit 130: ended by SIGINT"});
    EXPECT_EQ(bus.driver_now(), "usbhid");
}

// With --json the steps are messages like the others: on stderr as without
// it, and each in the end object's list, in order; the report objects are
// those of a run without --verbose.
class JsonVerbose : public ::testing::TestWithParam<Path> {};

TEST_P(JsonVerbose, StepsAreMessagesOfTheEndObject)
{
    const Path path = GetParam();
    const auto run_with = [path](std::vector<std::string> extra) {
        // No driver to give the interface back to: a message without a
        // line end over usbfs, no hidraw node through hidraw.
        model::UmockdevBus bus(model::scenario("unbound"));
        std::vector<std::string> args = on_path(path, {"-creview_all", "--json"});
        args.insert(args.end(), extra.begin(), extra.end());
        return blackbox::run_args(bus, args);
    };
    const blackbox::RunResult plain = run_with({});
    const blackbox::RunResult told = run_with({"--verbose"});
    EXPECT_EQ(told.status, plain.status) << blackbox::describe(told);
    EXPECT_EQ(without_steps(told.err), plain.err);
    ASSERT_FALSE(steps(told.err).empty()) << told.err;
    std::vector<strict_json::Value> lines, plain_lines;
    ASSERT_NO_THROW(lines = strict_json::parse_lines(told.out)) << told.out;
    ASSERT_NO_THROW(plain_lines = strict_json::parse_lines(plain.out)) << plain.out;
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.size(), plain_lines.size()) << told.out;
    // Every line but the end the same.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_EQ(lines[i].at("report").string(), plain_lines[i].at("report").string());
    const strict_json::Value &end = lines.back();
    std::string all;
    for (const strict_json::Value &m : end.at("messages").items)
        all += m.string();
    EXPECT_EQ(all, told.err);
    // The exit in words is among them, before the end object was written.
    EXPECT_NE(all.find("quodlin: exit " + std::to_string(told.status) + ": "), std::string::npos) << all;
}

INSTANTIATE_TEST_SUITE_P(Through, JsonVerbose, ::testing::Values(Path::Usbfs, Path::Hidraw),
                         [](const ::testing::TestParamInfo<Path> &p) { return blackbox::path_name(p.param); });

// Lines of text, each with its line end, in sorted order.
std::vector<std::string> sorted_lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line + "\n");
    std::sort(out.begin(), out.end());
    return out;
}

// With --all each reader's end object holds its own messages and steps;
// what the run says of itself (that it waits, how it ended) is in the end
// objects too: the exit, the last line of stderr, among the messages of
// the end object printed last, what came before the readers' exchanges in
// the first. Every line of stderr is in one of them.
struct AllCase {
    const char *name;
    const char *scenario;
    std::vector<std::string> args;
    int status;
    std::size_t ends;
    bool plug_in_later = false;
};

void PrintTo(const AllCase &c, std::ostream *os) { *os << c.name; }

const AllCase all_cases[] = {
    {"every_reader", "ports", {"--all", "--json", "--verbose", "-creview_all"}, 0, 3},
    {"every_reader_through_hidraw", "ports", {"--all", "--json", "--verbose", "--hidraw", "-creview_all"}, 0, 3},
    {"none_matches", "ports", {"--all", "--json", "--verbose", "-dno-such", "-creview_all"}, NO_DEVICE & 0xff, 1},
    {"waited_for", "none", {"--all", "--json", "--verbose", "--wait=60", "-creview_all"}, 0, 1, true},
};

class JsonVerboseAll : public ::testing::TestWithParam<AllCase> {};

TEST_P(JsonVerboseAll, EveryLineOfStderrInAnEndObject)
{
    const AllCase &c = GetParam();
    model::UmockdevBus bus(model::scenario(c.scenario));
    blackbox::RunOptions opt;
    opt.args = c.args;
    opt.openers = 5;
    if (c.plug_in_later)
        opt.on_start = [&bus](pid_t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            model::Device d;
            d.bus = 3;
            d.address = 9;
            bus.plug_in(d);
        };
    const blackbox::RunResult r = blackbox::run(bus, opt);
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, c.status) << blackbox::describe(r);
    std::vector<strict_json::Value> lines;
    ASSERT_NO_THROW(lines = strict_json::parse_lines(r.out)) << r.out;
    std::vector<const strict_json::Value *> ends;
    for (const strict_json::Value &o : lines)
        if (o.at("type").string() == "end")
            ends.push_back(&o);
    ASSERT_EQ(ends.size(), c.ends) << r.out;
    const std::vector<std::string> said = steps(r.err);
    ASSERT_FALSE(said.empty()) << r.err;
    EXPECT_EQ(said.back().rfind("exit " + std::to_string(c.status) + ": ", 0), 0U) << r.err;
    const auto &last = ends.back()->at("messages").items;
    ASSERT_FALSE(last.empty()) << r.out;
    EXPECT_EQ(last.back().string(), STEP + said.back() + "\n");
    std::string all;
    for (const strict_json::Value *end : ends)
        for (const strict_json::Value &m : end->at("messages").items)
            all += m.string();
    EXPECT_EQ(sorted_lines(all), sorted_lines(r.err)) << "messages:\n" << all << "\nstderr:\n" << r.err;
    if (c.plug_in_later) {
        const auto &first = ends.front()->at("messages").items;
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(first.front().string().rfind(STEP + "no reader there yet", 0), 0U) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, JsonVerboseAll, ::testing::ValuesIn(all_cases), blackbox::RowName());

// libusb fails to start in the middle of a wait (the first look found no
// reader, a later one cannot start it): the run ends with libusb's code and
// no message, as without the wait; --verbose says why.
TEST(VerboseWait, LibusbThatFailsToStartWhileWaitingIsSaid)
{
    const std::vector<std::vector<std::string>> forms = {
        {"-creview_all"}, {"--hidraw", "-creview_all"}, {"--all", "-creview_all"}};
    for (const std::vector<std::string> &form : forms) {
        for (const bool verbose : {false, true}) {
            model::UmockdevBus bus(model::scenario("none"));
            blackbox::RunOptions opt;
            opt.args = {"--wait=60"};
            opt.args.insert(opt.args.end(), form.begin(), form.end());
            if (verbose)
                opt.args.push_back("--verbose");
            opt.interpose_fail = "init";
            opt.interpose_code = -99;
            opt.env = {"QUODLIN_INTERPOSE_AFTER=1"};
            const blackbox::RunResult r = blackbox::run(bus, opt);
            EXPECT_TRUE(r.exited) << form.front() << ": " << blackbox::describe(r);
            EXPECT_EQ(r.status, blackbox::status_of(-99)) << form.front();
            if (!verbose) {
                EXPECT_EQ(r.err, "") << form.front();
                continue;
            }
            EXPECT_EQ(without_steps(r.err), "") << form.front();
            expect_steps(r.err, {"no reader there yet, and udev does not run here: looking again every 100 ms",
                                 "could not start libusb: other error", "exit 157: other error"});
        }
    }
}

// ---- The library: QUODLIN_VERBOSE=1 -------------------------------------------------

class LibraryVerbose : public ::testing::TestWithParam<Path> {};

TEST_P(LibraryVerbose, TellsTheStepsWithTheEnvironmentSet)
{
    const Path path = GetParam();
    const auto run_with = [path](std::vector<std::string> env) {
        model::UmockdevBus bus(model::scenario("reply"));
        blackbox::RunOptions opt;
        opt.program = blackbox::LIBRARY_CALLER;
        opt.args = {"send"};
        if (path == Path::Hidraw)
            opt.args.push_back("--hidraw");
        opt.env = std::move(env);
        return blackbox::run(bus, opt);
    };
    const blackbox::RunResult plain = run_with({});
    // Only "1" turns it on.
    const blackbox::RunResult other = run_with({"QUODLIN_VERBOSE=yes"});
    const blackbox::RunResult told = run_with({"QUODLIN_VERBOSE=1"});

    // The caller itself says what the call returned.
    EXPECT_EQ(plain.err, "result 0\n");
    EXPECT_EQ(other.err, plain.err);
    EXPECT_EQ(told.status, plain.status) << blackbox::describe(told);
    EXPECT_EQ(told.out, plain.out);
    EXPECT_EQ(without_steps(told.err), plain.err);
    std::vector<std::string> want = path == Path::Usbfs ? USBFS_STEPS : HIDRAW_STEPS;
    // A library call returns rather than exits.
    want.back() = "returned 0: success";
    expect_steps(told.err, want);
}

INSTANTIATE_TEST_SUITE_P(Through, LibraryVerbose, ::testing::Values(Path::Usbfs, Path::Hidraw),
                         [](const ::testing::TestParamInfo<Path> &p) { return blackbox::path_name(p.param); });

// ---- Mistakes on the command line, and nothing that matches ---------------------

// An argument that is no option says only the fixed message; with
// --verbose anywhere among the arguments, even past the one that stopped
// the scan, a line more says what was meant. The status stays.
TEST(Verbose, SaysWhatAnUnknownParameterMeant)
{
    const struct {
        std::vector<std::string> args;
        std::string meant;
    } cases[] = {
        {{"--timeout", "--verbose"}, "--timeout takes its value after =: --timeout=MS"},
        {{"--port", "1-2", "--verbose"}, "--port takes its value after =: --port=PATH"},
        {{"--verbose", "--serial", "QL-1"}, "--serial takes its value after =: --serial=SN"},
        {{"-v", "0acd", "-l", "--verbose"}, "-v takes its value straight after the letter: -v0acd, not -v 0acd"},
        {{"--verbose", "-c", "review_all"},
         "-c takes its value straight after the letter: -creview_all, not -c review_all"},
        {{"--json=1", "--verbose"}, "--json takes no value: --json alone"},
        {{"--colour", "--verbose"}, "--colour is not an option: quodlin --help lists them"},
        {{"-x", "--verbose"}, "-x is not an option: quodlin --help lists them"},
        {{"list", "--verbose"}, "list is not an option: each argument starts with -"},
    };
    for (const auto &c : cases) {
        model::UmockdevBus bus(model::scenario("one"));
        std::vector<std::string> plain_args;
        for (const std::string &a : c.args)
            if (a != "--verbose")
                plain_args.push_back(a);
        const blackbox::RunResult plain = blackbox::run_args(bus, plain_args);
        const blackbox::RunResult told = blackbox::run_args(bus, c.args);
        SCOPED_TRACE(c.args.front());
        EXPECT_EQ(plain.err, blackbox::UNKNOWN_PARAMETER);
        EXPECT_EQ(told.status, plain.status);
        EXPECT_EQ(told.status, 255);
        EXPECT_EQ(told.out, "");
        ASSERT_EQ(told.err.rfind(blackbox::UNKNOWN_PARAMETER + STEP, 0), 0U) << told.err;
        EXPECT_EQ(told.err.find(c.meant), blackbox::UNKNOWN_PARAMETER.size() + STEP.size()) << told.err;
        EXPECT_EQ(told.err.back(), '\n');
        EXPECT_EQ(steps(told.err).size(), 1U) << told.err;
    }
}

// A -c name that is not a command is passed over, so the run lists; with
// --verbose it says so, and which names there are.
TEST(Verbose, SaysANameIsNotACommand)
{
    model::UmockdevBus bus(model::scenario("one"));
    const blackbox::RunResult plain = blackbox::run_args(bus, {"-creview_al"});
    const blackbox::RunResult told = blackbox::run_args(bus, {"-creview_al", "--verbose"});
    EXPECT_EQ(plain.status, 0) << blackbox::describe(plain);
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.out, NAME_3_9 + "\n");
    EXPECT_EQ(told.status, 0);
    EXPECT_EQ(told.out, plain.out);
    EXPECT_EQ(told.err, STEP + "review_al is not a command, so -creview_al is passed over: the commands are "
                               "get_version, review_all\n");
    EXPECT_TRUE(blackbox::all_writes(bus, 1).empty());
}

// Nothing matches: what was looked for, what there is instead, and what to
// try; the fixed message and the status as without --verbose.
TEST(Verbose, SaysWhatIsThereWhenNothingMatches)
{
    const struct {
        const char *scenario;
        std::vector<std::string> args;
        std::string err;
        std::vector<std::string> told;
    } cases[] = {
        {"ports",
         {"-creview_all", "--port=9-9"},
         "Device not found: vid_0acd:pid_0520 port=9-9\n",
         {"looked for a device whose name holds vid_0acd:pid_0520, with port=9-9: none matches",
          "there is vid_0acd:pid_0520:bus_2:device_5 port=2-1 serial=-",
          "there is vid_0acd:pid_0520:bus_1:device_7 port=1-3 serial=QL-0002",
          "there is vid_0acd:pid_0520:bus_1:device_9 port=1-2.4 serial=QL-0001",
          "quodlin --long shows each one's port and serial number", "exit 252: no such device"}},
        {"mixed",
         {"-creview_all", "-v0bad", "--all"},
         "Device not found: vid_0bad:pid_0520\n",
         {"looked for a device whose name holds vid_0bad:pid_0520: none matches",
          "other devices here, by VID:PID, hubs apart: 0000:0520, 0acd:0520 (2), 0acd:0521",
          "if one of those is the reader, give its ids: -vVID -pPID", "exit 252: no such device"}},
        {"none",
         {"-creview_all", "--hidraw"},
         "Device not found: vid_0acd:pid_0520\n",
         {"looked for a device whose name holds vid_0acd:pid_0520: none matches",
          "no device but hubs is seen here: is the reader plugged in", "exit 252: no such device"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scenario);
        model::UmockdevBus bus(model::scenario(c.scenario));
        std::vector<std::string> args = c.args;
        const blackbox::RunResult plain = blackbox::run_args(bus, args);
        args.push_back("--verbose");
        const blackbox::RunResult told = blackbox::run_args(bus, args);
        EXPECT_EQ(plain.err, c.err);
        EXPECT_EQ(plain.status, blackbox::status_of(NO_DEVICE));
        EXPECT_EQ(told.status, plain.status);
        EXPECT_EQ(without_steps(told.err), c.err);
        expect_steps_include(told.err, c.told);
    }
}

}  // namespace
