// SPDX-License-Identifier: MIT
// Stopping the tool from outside: signals, a reader that goes away, and a
// full disk. The device must get its driver back, and what was printed must
// be whole reports.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "cases.h"

namespace {

using model::Fault;
using model::FaultKind;
using model::Op;

using blackbox::GIVEN_BACK;

// Polls the device's trace until `done` holds; false after `limit`.
template <typename Pred>
bool wait_for_trace(const model::UmockdevBus &bus, Pred done, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done(bus.trace()))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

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

const SignalCase signal_cases[] = {{"sigint", SIGINT}, {"sigterm", SIGTERM}, {"sighup", SIGHUP}};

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

// Whether the process sleeps in a write to a pipe: /proc says where it
// sleeps, or else our end of its stdout has stopped filling.
bool blocked_on_pipe(pid_t pid, int fd)
{
    int last = -1;
    for (int still = 0; still < 40;) {
        std::array<char, 64> wchan{};
        if (FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/wchan").c_str(), "r")) {
            const std::size_t n = std::fread(wchan.data(), 1, wchan.size() - 1, f);
            std::fclose(f);
            if (n > 0 && std::strstr(wchan.data(), "pipe_write") != nullptr)
                return true;
        }
        int queued = 0;
        if (::ioctl(fd, FIONREAD, &queued) != 0)
            return false;
        still = queued == last ? still + 1 : 0;
        last = queued;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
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

// The read never completes, so the clean stop cannot happen; a second
// interrupt must still end the tool. (libusb spins on the emulated node
// meanwhile, so this is the only such case.)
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
        reading = wait_for_trace(
            bus, [](const model::Trace &t) { return t.first(model::EventKind::Control, model::HID_GET_REPORT); },
            std::chrono::seconds(20));
        ::kill(pid, SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Looks without reaping, so that run() still sees how it ended.
        siginfo_t info{};
        survived_first = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                         info.si_pid == 0;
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
