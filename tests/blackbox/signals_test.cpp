// SPDX-License-Identifier: MIT
// Stopping the tool from outside: signals, a reader that goes away, and a
// full disk. The device must get its driver back, and what was printed must
// be whole reports.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "cases.h"

namespace {

using model::Fault;
using model::FaultKind;
using model::Op;

using blackbox::eventually;
using blackbox::GIVEN_BACK;
using blackbox::blocked_on_pipe;
using blackbox::still_running;

// The clean stop every case here wants: the tool died of sig having said
// nothing, and interface 0 went to it and back to usbhid.
void expect_clean_stop_by(int sig, const blackbox::RunResult &r, const model::Trace &t, const model::UmockdevBus &bus)
{
    EXPECT_FALSE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.signal, sig) << blackbox::describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(t.interface_events(), GIVEN_BACK);
    EXPECT_EQ(bus.driver_now(), "usbhid");
}

struct SignalCase {
    const char *name;
    int sig;
};

void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

// SIGPIPE from outside (kill -PIPE), with no closed pipe behind it, is a
// stop like the others.
const SignalCase signal_cases[] = {
    {"sigint", SIGINT}, {"sigterm", SIGTERM}, {"sighup", SIGHUP}, {"sigpipe", SIGPIPE}};

class Stopped : public ::testing::TestWithParam<SignalCase> {};

TEST_P(Stopped, EndlessReplyStopsCleanlyAndEndsBySignal)
{
    model::UmockdevBus bus(model::scenario("endless"));
    blackbox::RunOptions opt;
    opt.args = {"-creview_all"};
    opt.signals_after = {{5, GetParam().sig}};
    const blackbox::RunResult r = blackbox::run(bus, opt);
    const model::Trace t = bus.trace();

    expect_clean_stop_by(GetParam().sig, r, t, bus);
    // Every report read is printed whole, and nothing else is.
    EXPECT_GE(t.get_reports().size(), 5u);
    EXPECT_EQ(r.out, blackbox::lines_of(t.get_reports()));
}

INSTANTIATE_TEST_SUITE_P(BySignal, Stopped, ::testing::ValuesIn(signal_cases), blackbox::RowName());

// Until the device has seen n transfers of that request, answered or not.
bool wait_for_transfers(const model::UmockdevBus &bus, std::uint8_t request, std::size_t n)
{
    return eventually([&] { return bus.trace().count(request) >= n; });
}

const model::Bytes REV_ALL = {0x02, 0x52, 0x1f, 0x03, 0x4c};

// The reader has stopped answering: the GET_REPORT it leaves pending is
// cancelled on the first signal, and the kernel completes the cancelled URB.
class SilentReader : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SilentReader, OneSignalCancelsTheReadAndHandsTheInterfaceBack)
{
    model::UmockdevBus bus(model::with_fault(model::scenario("reply"), {Op::Read, 0, FaultKind::Silent, 0}));
    blackbox::RunOptions opt;
    opt.args = {"-creview_all"};
    bool reading = false;
    opt.on_start = [&](pid_t pid) {
        reading = wait_for_transfers(bus, model::HID_GET_REPORT, 1);
        ::kill(pid, GetParam().sig);
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);
    const model::Trace t = bus.trace();

    ASSERT_TRUE(reading) << "the read never came";
    expect_clean_stop_by(GetParam().sig, r, t, bus);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(t.set_reports(), std::vector<model::Bytes>{REV_ALL});
    EXPECT_EQ(t.count(model::HID_GET_REPORT), 1u) << blackbox::describe(t);
}

INSTANTIATE_TEST_SUITE_P(BySignal, SilentReader, ::testing::ValuesIn(signal_cases), blackbox::RowName());

// Each answer comes 300 ms late, and the second SIGTERM follows the first by
// 150 ms, as a hurried user or a supervisor sends them: the first one's
// cancel must have handed the interface back before the second ends the tool.
TEST(Stopped, TwoQuickSignalsOnASlowReaderStillHandTheInterfaceBack)
{
    model::Fault slow{Op::Read, -1, FaultKind::Late, 0};
    slow.delay_ms = 300;
    model::UmockdevBus bus(model::with_fault(model::scenario("endless"), slow));
    blackbox::RunOptions opt;
    opt.args = {"-creview_all"};
    bool sent = false;
    opt.on_output = [&](pid_t pid, std::size_t lines, int) {
        if (sent || lines < 2)
            return;
        sent = true;
        ::kill(pid, SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ::kill(pid, SIGTERM);
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);
    const model::Trace t = bus.trace();

    ASSERT_TRUE(sent);
    expect_clean_stop_by(SIGTERM, r, t, bus);
    // Whole lines, the start of what the reader answered; the answer the
    // cancel overtook is not among them.
    const std::string all = blackbox::lines_of(t.get_reports());
    EXPECT_GE(r.out.size(), 2 * blackbox::NAK_LINE.size());
    EXPECT_EQ(r.out.size() % blackbox::NAK_LINE.size(), 0u) << r.out;
    EXPECT_EQ(all.compare(0, r.out.size(), r.out), 0) << r.out;
}

// A 17-byte command goes out in three SET_REPORTs.
const std::vector<std::string> THREE_CHUNKS = {"-h01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 00"};
const std::vector<model::Bytes> THREE_CHUNKS_SENT = {
    {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}, {0x10}};

// A stop while the command is being written. A reader that takes its time
// over the second chunk still gets every chunk; one that never answers it
// has it cancelled, and the chunks after it are not sent. Nothing is read.
struct WriteStopCase {
    const char *name;
    model::Fault second_chunk;
    std::size_t chunks_sent;
};

void PrintTo(const WriteStopCase &c, std::ostream *os) { *os << c.name; }

model::Fault late_by(int ms)
{
    model::Fault f{Op::Write, 1, FaultKind::Late, 0};
    f.delay_ms = ms;
    return f;
}

const WriteStopCase write_stop_cases[] = {
    {"slow_second_chunk_still_sends_the_whole_command", late_by(200), 3},
    {"unanswered_second_chunk_is_cancelled_and_nothing_more_is_sent", {Op::Write, 1, FaultKind::Silent, 0}, 2},
};

class WriteStop : public ::testing::TestWithParam<WriteStopCase> {};

TEST_P(WriteStop, SignalDuringTheWrite)
{
    const WriteStopCase &c = GetParam();
    model::UmockdevBus bus(model::with_fault(model::scenario("one"), c.second_chunk));
    blackbox::RunOptions opt;
    opt.args = THREE_CHUNKS;
    bool writing = false;
    opt.on_start = [&](pid_t pid) {
        writing = wait_for_transfers(bus, model::HID_SET_REPORT, 2);
        ::kill(pid, SIGINT);
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);
    const model::Trace t = bus.trace();

    ASSERT_TRUE(writing) << "the second chunk never came";
    expect_clean_stop_by(SIGINT, r, t, bus);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(t.set_reports(),
              std::vector<model::Bytes>(THREE_CHUNKS_SENT.begin(), THREE_CHUNKS_SENT.begin() + c.chunks_sent));
    EXPECT_EQ(t.count(model::HID_GET_REPORT), 0u) << blackbox::describe(t);
}

INSTANTIATE_TEST_SUITE_P(Table, WriteStop, ::testing::ValuesIn(write_stop_cases), blackbox::RowName());

TEST(Stopped, ReaderGoneEndsBySigpipeWithDriverBack)
{
    model::UmockdevBus bus(model::scenario("endless"));
    blackbox::RunOptions opt;
    opt.args = {"-creview_all"};
    opt.close_stdout_after = 3;
    const blackbox::RunResult r = blackbox::run(bus, opt);
    const model::Trace t = bus.trace();

    expect_clean_stop_by(SIGPIPE, r, t, bus);
    // What the reader saw before it left is the start of what was read.
    const std::string all = blackbox::lines_of(t.get_reports());
    EXPECT_GE(r.out.size(), 3 * blackbox::NAK_LINE.size());
    EXPECT_EQ(all.compare(0, r.out.size(), r.out), 0) << r.out;
}

TEST(Stopped, SignalBeforeTheCommandSendsNothing)
{
    model::UmockdevBus bus(model::with_fault(model::scenario("reply"), {Op::Claim, 0, FaultKind::Hold, 0}));
    blackbox::RunOptions opt;
    opt.args = {"-creview_all"};
    bool held = false;
    opt.on_start = [&](pid_t pid) {
        held = bus.wait_for_hold(std::chrono::seconds(20));
        ::kill(pid, SIGINT);
        // Let the signal land while the claim is still pending.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bus.let_go();
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);
    const model::Trace t = bus.trace();

    ASSERT_TRUE(held) << "the claim never came";
    expect_clean_stop_by(SIGINT, r, t, bus);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(t.set_reports().empty()) << blackbox::describe(t);
}

// The third GET_REPORT is answered just as the stop comes: the signal lands
// while its submit is held, so the tool's cancel meets a transfer that has
// completed. The report it brought is printed, as through hidraw, and
// nothing is read after it.
TEST(Stopped, ReadAnsweredAsTheStopComesIsPrinted)
{
    model::UmockdevBus bus(model::with_fault(model::scenario("endless"), {Op::Read, 2, FaultKind::Hold, 0}));
    blackbox::RunOptions opt;
    opt.args = {"-creview_all"};
    bool held = false;
    opt.on_start = [&](pid_t pid) {
        held = bus.wait_for_hold(std::chrono::seconds(20));
        ::kill(pid, SIGINT);
        // Let the signal land while the submit is still pending.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bus.let_go();
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);
    const model::Trace t = bus.trace();

    ASSERT_TRUE(held) << "the third read never came";
    expect_clean_stop_by(SIGINT, r, t, bus);
    EXPECT_EQ(t.get_reports().size(), 3u) << blackbox::describe(t);
    EXPECT_EQ(r.out, blackbox::lines_of(t.get_reports()));
}

// Gives the tool a 4096-byte stdout pipe and sends it sig once it has
// printed 3 lines and sits on that pipe full, then calls after(pid) while
// nothing reads it; blocked tells whether it was seen to sit there.
void signal_once_blocked(blackbox::RunOptions &opt, int sig, bool &blocked, std::function<void(pid_t)> after)
{
    opt.stdout_pipe_size = 4096;
    opt.on_output = [sig, &blocked, after = std::move(after), done = false](pid_t pid, std::size_t lines,
                                                                            int fd) mutable {
        if (done || lines < 3)
            return;
        done = true;
        blocked = blocked_on_pipe(pid, fd);
        ::kill(pid, sig);
        after(pid);
    };
}

// The reader is slow: the tool sits in write() on a full pipe when the
// signal comes. The report it was printing must still come out whole, and
// an interrupted write is no output error.
TEST(Stopped, SignalWhileOutputIsBlockedLosesNoReport)
{
    model::UmockdevBus bus(model::scenario("endless"));
    blackbox::RunOptions opt;
    opt.args = {"-creview_all"};
    opt.stdout_pipe_size = 4096;  // fills after some 160 reports
    bool blocked = false;
    opt.on_output = [&](pid_t pid, std::size_t lines, int fd) {
        if (blocked || lines < 3)
            return;
        blocked = blocked_on_pipe(pid, fd);
        ::kill(pid, SIGINT);
        // Let the signal land while the pipe is still full.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);
    const model::Trace t = bus.trace();

    EXPECT_TRUE(blocked);
    expect_clean_stop_by(SIGINT, r, t, bus);
    EXPECT_EQ(r.out, blackbox::lines_of(t.get_reports())) << "reports read: " << t.get_reports().size();
}

// Nobody reads the tool's stdout any more (a pager left alone, a stalled
// ssh): SIGTERM hands the interface back while the tool still waits on the
// pipe, and once the pipe is read again the line it held comes out whole.
TEST(Stopped, StdoutNobodyReadsStillHandsTheInterfaceBackFirst)
{
    model::UmockdevBus bus(model::scenario("endless"));
    blackbox::RunOptions opt;
    opt.args = {"-creview_all"};
    bool blocked = false;
    bool connected = false;
    bool waiting = false;
    signal_once_blocked(opt, SIGTERM, blocked, [&](pid_t pid) {
        connected = eventually([&] { return bus.trace().first(model::EventKind::Connect) != nullptr; });
        waiting = still_running(pid);
    });
    const blackbox::RunResult r = blackbox::run(bus, opt);
    const model::Trace t = bus.trace();

    EXPECT_TRUE(blocked);
    EXPECT_TRUE(connected) << blackbox::describe(t);
    EXPECT_TRUE(waiting) << "the tool did not wait to finish its line";
    expect_clean_stop_by(SIGTERM, r, t, bus);
    EXPECT_EQ(r.out, blackbox::lines_of(t.get_reports())) << "reports read: " << t.get_reports().size();
}

// A reply of 400 reports and its end: more than a 4096-byte pipe holds.
model::Scenario reply_that_fills_a_pipe()
{
    model::Scenario sc = model::scenario("reply");
    std::vector<model::Report> &replies = sc.devices[0].replies;
    replies.clear();
    for (int i = 0; i < 400; ++i)
        replies.push_back(model::filler_report(i));
    replies.push_back(model::end_of_reply());
    return sc;
}

// A run stopped while nobody reads its stdout is done with the reader as
// soon as it has handed it back: the line it still waits to finish keeps
// no other run from its turn, through either path.
class StoppedOnAFullPipe : public ::testing::TestWithParam<blackbox::Path> {};

TEST_P(StoppedOnAFullPipe, LetsTheNextRunHaveTheReader)
{
    const model::Scenario sc = reply_that_fills_a_pipe();
    const std::vector<model::Report> &replies = sc.devices[0].replies;
    model::UmockdevBus bus(sc);
    blackbox::RunOptions opt;
    opt.args = blackbox::on_path(GetParam(), {"-creview_all"});
    opt.openers = 2;  // the run beside it opens the node too
    bool blocked = false;
    blackbox::RunResult next;
    signal_once_blocked(opt, SIGTERM, blocked, [&](pid_t) {
        // Nothing reads the stopped run's stdout while the next one runs.
        blackbox::RunOptions beside;
        beside.args = {"-creview_all"};
        beside.beside = true;
        next = blackbox::run(bus, beside);
    });
    const blackbox::RunResult r = blackbox::run(bus, opt);

    EXPECT_TRUE(blocked);
    EXPECT_FALSE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_TRUE(next.exited && next.status == 0) << blackbox::describe(next);
    EXPECT_EQ(next.err, "");
    std::string whole;
    for (const model::Report &rep : replies)
        whole += blackbox::report_line(rep.bytes);
    EXPECT_EQ(next.out, whole);
    EXPECT_EQ(bus.driver_now(), "usbhid");
}

INSTANTIATE_TEST_SUITE_P(Path, StoppedOnAFullPipe, ::testing::Values(blackbox::Path::Usbfs, blackbox::Path::Hidraw),
                         [](const ::testing::TestParamInfo<blackbox::Path> &i) {
                             return blackbox::path_name(i.param);
                         });

// Whoever started the tool left its stdout non-blocking (a pipe shared with
// a program that wants it so): a full pipe is waited out, never taken for
// an error, and no report is dropped.
TEST(Output, NonBlockingStdoutReadSlowlyGetsEveryReport)
{
    model::UmockdevBus bus(reply_that_fills_a_pipe());
    blackbox::RunOptions opt;
    opt.args = {"-creview_all"};
    int most_queued = 0;
    blackbox::read_slowly(opt, most_queued, 25);
    const blackbox::RunResult r = blackbox::run(bus, opt);
    const model::Trace t = bus.trace();

    EXPECT_GT(most_queued, 4096 - 25) << "the pipe never filled";
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(t.get_reports().size(), 401u);
    EXPECT_EQ(r.out, blackbox::lines_of(t.get_reports()));
}

// The read never completes, not even once cancelled (a hung device or host
// controller), so the clean stop cannot happen; a second interrupt must
// still end the tool. (libusb spins on the emulated node meanwhile, so this
// is the only such case.)
TEST(Stopped, SecondInterruptEndsAToolStuckInATransfer)
{
    model::UmockdevBus bus(model::with_fault(model::scenario("reply"), {Op::Read, 0, FaultKind::Never, 0}));
    blackbox::RunOptions opt;
    opt.args = {"-creview_all"};
    // The tool dies holding the interface: its watcher gives it back.
    opt.watcher_acts = true;
    bool reading = false;
    bool survived_first = false;
    opt.on_start = [&](pid_t pid) {
        reading =
            eventually([&] { return bus.trace().first(model::EventKind::Control, model::HID_GET_REPORT) != nullptr; });
        ::kill(pid, SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        survived_first = still_running(pid);
        ::kill(pid, SIGINT);
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);

    ASSERT_TRUE(reading) << "the read never came";
    EXPECT_TRUE(survived_first) << "the first interrupt ended it: " << blackbox::describe(r);
    EXPECT_FALSE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.signal, SIGINT);
    EXPECT_EQ(r.out, "");
}

// ---- Output that cannot be written ---------------------------------------------

struct FullCase {
    const char *name;
    const char *scenario;
    std::vector<std::string> args;
    std::string err;
    int status;
    std::vector<std::string> events;
    // Descriptors the tool starts with closed; stdout goes to /dev/full
    // unless it is one of them.
    std::vector<int> closed = {};
};

void PrintTo(const FullCase &c, std::ostream *os) { *os << c.name; }

const std::string NO_SPACE = "Cannot write output: No space left on device\n";
const std::string BAD_FD = "Cannot write output: Bad file descriptor\n";

const FullCase full_cases[] = {
    {"listing", "three_same", {}, NO_SPACE, 255, {}},
    {"listing_nothing_to_write", "none", {}, "", 0, {}},
    {"exchange", "reply", {"-creview_all"}, NO_SPACE, 255, GIVEN_BACK},
    {"help", "none", {"--help"}, NO_SPACE, 255, {}},
    {"version", "none", {"--version"}, NO_SPACE, 255, {}},
    // stdout closed (>&-): said before libusb starts, so no libusb file can
    // take its place and no device is opened.
    {"listing_stdout_closed", "three_same", {}, BAD_FD, 255, {}, {1}},
    {"listing_stdout_closed_nothing_to_list", "none", {}, BAD_FD, 255, {}, {1}},
    {"exchange_stdout_closed", "reply", {"-creview_all"}, BAD_FD, 255, {}, {1}},
    {"exchange_stdout_and_stderr_closed", "reply", {"-creview_all"}, "", 255, {}, {1, 2}},
};

class DevFull : public ::testing::TestWithParam<FullCase> {};

TEST_P(DevFull, SaysSoAndFails)
{
    const FullCase &c = GetParam();
    model::UmockdevBus bus(model::scenario(c.scenario));
    blackbox::RunOptions opt;
    opt.args = c.args;
    opt.stdout_path = "/dev/full";
    opt.closed_fds = c.closed;
    const blackbox::RunResult r = blackbox::run(bus, opt);

    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (!model::scenario(c.scenario).devices.empty()) {
        const model::Trace t = bus.trace();
        EXPECT_EQ(t.interface_events(), c.events) << blackbox::describe(t);
        EXPECT_EQ(bus.driver_now(), "usbhid");
        // The first report could not be printed, so none more is read.
        if (!c.events.empty()) {
            EXPECT_EQ(t.get_reports().size(), 1u);
        } else {
            EXPECT_FALSE(blackbox::any_opened(bus, model::scenario(c.scenario).devices.size()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DevFull, ::testing::ValuesIn(full_cases), blackbox::RowName());

}  // namespace
