// SPDX-License-Identifier: MIT
// What only the hidraw path (--hidraw) has: finding the node, opening it,
// the errno of each Feature ioctl as the exit status, a node that vanishes,
// and a stop while an ioctl that cannot be cut short is in flight. In every
// case the usbfs node stays closed and interface 0 stays with its driver.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "cases.h"

namespace {

using model::Fault;
using model::FaultKind;
using model::Op;

constexpr int IO = -1;         // LIBUSB_ERROR_IO: any other errno
constexpr int ACCESS = -3;     // LIBUSB_ERROR_ACCESS
constexpr int NO_DEVICE = -4;  // LIBUSB_ERROR_NO_DEVICE
constexpr int BUSY = -6;       // LIBUSB_ERROR_BUSY
constexpr int TIMEOUT = -7;    // LIBUSB_ERROR_TIMEOUT
constexpr int OVERFLOW = -8;   // LIBUSB_ERROR_OVERFLOW
constexpr int PIPE = -9;       // LIBUSB_ERROR_PIPE

const std::string WRITE_FAILED = "fail to write data.\n";
const std::string READ_FAILED = "fail to read data.\n";
const std::string NO_NODE_3_9 = "No hidraw node for vid_0acd:pid_0520:bus_3:device_9\n";
const std::string NODE_DENIED = "Cannot open /dev/hidraw0: Permission denied\n";

const std::vector<std::string> SEND = {"--hidraw", "-creview_all"};
const std::vector<std::string> SEND_16 = {"--hidraw", "-h01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 00"};

// Three readers alike, the first with no HID driver bound: it is the one the
// selector picks, and the others must not be tried instead.
model::Scenario first_without_driver()
{
    model::Scenario s = model::scenario("three_same");
    s.devices[0].bound = false;
    s.name = "three_same_first_unbound";
    return s;
}

struct HidrawCase {
    const char *name;
    model::Scenario scenario;
    std::vector<std::string> args;
    std::string err;
    int status;
    int reads_printed = 0;  // replies printed before the failure
    int writes = 0;         // SET_REPORTs the device saw
    bool as_nobody = false;
};

model::Scenario named(const char *name) { return model::scenario(name); }
model::Scenario faulty(const char *name, Fault f) { return model::with_fault(model::scenario(name), f); }

const HidrawCase hidraw_cases[] = {
    // Finding the node: a device without one is named.
    {"no_driver_no_node", named("unbound"), SEND, NO_NODE_3_9, blackbox::status_of(NO_DEVICE)},
    {"driver_not_bound_no_node", named("unbound_loadable"), SEND, NO_NODE_3_9, blackbox::status_of(NO_DEVICE)},
    {"no_fallback_to_a_later_match", first_without_driver(), SEND,
     "No hidraw node for vid_0acd:pid_0520:bus_2:device_7\n", blackbox::status_of(NO_DEVICE)},
    {"hidraw_node_of_interface_1_only", named("no_interface_0"), SEND, NO_NODE_3_9, blackbox::status_of(NO_DEVICE)},
    {"only_a_hub_matches", named("hub_disk_reader"), {"--hidraw", "-dbus_1:device_1", "-creview_all"},
     "Device not found: bus_1:device_1\n", blackbox::status_of(NO_DEVICE)},
    {"only_a_disk_matches", named("hub_disk_reader"), {"--hidraw", "-dvid_0781", "-creview_all"},
     "Device not found: vid_0781\n", blackbox::status_of(NO_DEVICE)},
    {"no_device", named("none"), SEND, "Device not found: vid_0acd:pid_0520\n", blackbox::status_of(NO_DEVICE)},
    {"selector_matches_nothing", named("one"), {"--hidraw", "-dvid_0ACD", "-creview_all"},
     "Device not found: vid_0ACD\n", blackbox::status_of(NO_DEVICE)},
    {"empty_selector", named("one"), {"--hidraw", "-d", "-creview_all"}, "", 255},
    // A node that sysfs names but that cannot be opened says which and why;
    // run as a user that file modes apply to.
    {"node_gone_from_dev", faulty("one", {Op::HidrawOpen, 0, FaultKind::Error, ENOENT}), SEND,
     "Cannot open /dev/hidraw0: No such file or directory\n", blackbox::status_of(NO_DEVICE), 0, 0, true},
    {"node_permission_denied", faulty("one", {Op::HidrawOpen, 0, FaultKind::Error, EACCES}), SEND, NODE_DENIED,
     blackbox::status_of(ACCESS), 0, 0, true},
    {"node_write_only", faulty("one", {Op::HidrawOpen, 0, FaultKind::Error, EACCES, 0, 0222}), SEND, NODE_DENIED,
     blackbox::status_of(ACCESS), 0, 0, true},
    {"node_read_only", faulty("one", {Op::HidrawOpen, 0, FaultKind::Error, EACCES, 0, 0444}), SEND, NODE_DENIED,
     blackbox::status_of(ACCESS), 0, 0, true},
    {"no_node_in_sysfs_as_nobody", named("unbound"), SEND, NO_NODE_3_9, blackbox::status_of(NO_DEVICE), 0, 0, true},
    // Each errno of a Feature ioctl, as the libusb code usbfs would give.
    {"write_stall", faulty("one", {Op::Write, 0, FaultKind::Status, EPIPE}), SEND, WRITE_FAILED,
     blackbox::status_of(PIPE), 0, 1},
    {"write_second_chunk_times_out", faulty("one", {Op::Write, 1, FaultKind::Error, ETIMEDOUT}), SEND_16,
     WRITE_FAILED, blackbox::status_of(TIMEOUT), 0, 2},
    {"read_stall", faulty("reply", {Op::Read, 1, FaultKind::Status, EPIPE}), SEND, READ_FAILED,
     blackbox::status_of(PIPE), 1, 1},
    {"read_device_gone", faulty("reply", {Op::Read, 1, FaultKind::Error, ENODEV}), SEND, READ_FAILED,
     blackbox::status_of(NO_DEVICE), 1, 1},
    {"read_shut_down", faulty("reply", {Op::Read, 1, FaultKind::Error, ESHUTDOWN}), SEND, READ_FAILED,
     blackbox::status_of(NO_DEVICE), 1, 1},
    {"read_no_such_file", faulty("reply", {Op::Read, 1, FaultKind::Error, ENOENT}), SEND, READ_FAILED,
     blackbox::status_of(NO_DEVICE), 1, 1},
    {"read_access", faulty("reply", {Op::Read, 1, FaultKind::Error, EACCES}), SEND, READ_FAILED,
     blackbox::status_of(ACCESS), 1, 1},
    {"read_not_permitted", faulty("reply", {Op::Read, 1, FaultKind::Error, EPERM}), SEND, READ_FAILED,
     blackbox::status_of(ACCESS), 1, 1},
    {"read_busy", faulty("reply", {Op::Read, 1, FaultKind::Error, EBUSY}), SEND, READ_FAILED,
     blackbox::status_of(BUSY), 1, 1},
    {"read_timed_out", faulty("reply", {Op::Read, 1, FaultKind::Error, ETIMEDOUT}), SEND, READ_FAILED,
     blackbox::status_of(TIMEOUT), 1, 1},
    // A reader that never answers: the kernel gives up after its limit.
    {"read_never_answered", faulty("reply", {Op::Read, 0, FaultKind::Never, 0}), SEND, READ_FAILED,
     blackbox::status_of(TIMEOUT), 0, 1},
    {"read_overflow", faulty("reply", {Op::Read, 1, FaultKind::Status, EOVERFLOW}), SEND, READ_FAILED,
     blackbox::status_of(OVERFLOW), 1, 1},
    {"read_protocol_error", faulty("reply", {Op::Read, 1, FaultKind::Status, EPROTO}), SEND, READ_FAILED,
     blackbox::status_of(IO), 1, 1},
    {"read_io_error", faulty("reply", {Op::Read, 2, FaultKind::Error, EIO}), SEND, READ_FAILED,
     blackbox::status_of(IO), 2, 1},
    // The reader unplugged mid-reply: its node goes with it.
    {"node_vanishes_mid_reply", faulty("reply", {Op::Read, 2, FaultKind::Unplug, 0}), SEND, READ_FAILED,
     blackbox::status_of(NO_DEVICE), 2, 1},
};

void PrintTo(const HidrawCase &c, std::ostream *os) { *os << c.name; }

class HidrawFaults : public ::testing::TestWithParam<HidrawCase> {};

TEST_P(HidrawFaults, ReportedAndDriverKept)
{
    const HidrawCase &c = GetParam();
    const model::Scenario &s = c.scenario;
    model::UmockdevBus bus(s);
    blackbox::RunOptions opt;
    opt.args = c.args;
    opt.as_nobody = c.as_nobody;

    blackbox::run_and_expect_end(bus, opt, s, c.status, c.err, c.reads_printed);
    blackbox::expect_driver_kept(bus, s.devices.size());
    EXPECT_EQ(blackbox::all_writes(bus, s.devices.size()).size(), static_cast<std::size_t>(c.writes));
    for (std::size_t i = 0; i < s.devices.size(); ++i) {
        const model::Device &d = s.devices[i];
        EXPECT_EQ(bus.driver_now(i), d.bound ? d.driver : "") << "device " << i;
    }
    EXPECT_TRUE(bus.unknown_requests().empty());
    if (c.err == WRITE_FAILED && !s.devices.empty()) {
        EXPECT_EQ(bus.trace().first(model::EventKind::Control, model::HID_GET_REPORT), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Matrix, HidrawFaults, ::testing::ValuesIn(hidraw_cases), blackbox::RowName());

// ---- Stopping ----------------------------------------------------------------

// The stop the hidraw path must make: ended by the signal, silent, every
// report read printed whole, and the driver never disturbed.
void expect_stopped_by(int sig, const blackbox::RunResult &r, const model::UmockdevBus &bus)
{
    EXPECT_FALSE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.signal, sig) << blackbox::describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, blackbox::lines_of(bus.trace().get_reports()));
    blackbox::expect_driver_kept(bus, 1);
    EXPECT_EQ(bus.driver_now(), "usbhid");
}

TEST(HidrawStop, SignalBetweenReportsEndsBySignal)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        model::UmockdevBus bus(model::scenario("endless"));
        blackbox::RunOptions opt;
        opt.args = SEND;
        opt.signals_after = {{5, sig}};
        const blackbox::RunResult r = blackbox::run(bus, opt);
        SCOPED_TRACE(sig);
        expect_stopped_by(sig, r, bus);
        EXPECT_GE(bus.trace().get_reports().size(), 5u);
    }
}

TEST(HidrawStop, ReaderGoneEndsBySigpipe)
{
    model::UmockdevBus bus(model::scenario("endless"));
    blackbox::RunOptions opt;
    opt.args = SEND;
    opt.close_stdout_after = 3;
    const blackbox::RunResult r = blackbox::run(bus, opt);
    EXPECT_FALSE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.signal, SIGPIPE);
    EXPECT_EQ(r.err, "");
    blackbox::expect_driver_kept(bus, 1);
}

// A Feature ioctl cannot be cut short: a signal that comes while one is in
// flight takes effect once it returns, and the report it brought is still
// printed; the failure it did not have is not reported.
TEST(HidrawStop, SignalDuringAReadTakesEffectWhenItReturns)
{
    model::UmockdevBus bus(model::with_fault(model::scenario("endless"), {Op::Read, 2, FaultKind::Hold, 0}));
    blackbox::RunOptions opt;
    opt.args = SEND;
    bool held = false;
    bool waited = false;
    opt.on_start = [&](pid_t pid) {
        held = bus.wait_for_hold(std::chrono::seconds(20));
        ::kill(pid, SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        waited = blackbox::still_running(pid);
        bus.let_go();
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);

    ASSERT_TRUE(held) << "the third read never came";
    EXPECT_TRUE(waited) << "the tool did not wait for the read in flight";
    expect_stopped_by(SIGINT, r, bus);
    EXPECT_EQ(bus.trace().get_reports().size(), 3u);
}

// A stop while the first of two chunks is in flight: the command still goes
// out whole, then nothing is read.
TEST(HidrawStop, SignalDuringTheCommandSendsItWhole)
{
    model::UmockdevBus bus(model::with_fault(model::scenario("reply"), {Op::Write, 0, FaultKind::Hold, 0}));
    blackbox::RunOptions opt;
    opt.args = SEND_16;
    bool held = false;
    opt.on_start = [&](pid_t pid) {
        held = bus.wait_for_hold(std::chrono::seconds(20));
        ::kill(pid, SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        bus.let_go();
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);
    const model::Trace t = bus.trace();

    ASSERT_TRUE(held) << "the first chunk never came";
    expect_stopped_by(SIGINT, r, bus);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(t.set_reports(), (std::vector<model::Bytes>{{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 0}}))
        << blackbox::describe(t);
    EXPECT_EQ(t.first(model::EventKind::Control, model::HID_GET_REPORT), nullptr) << blackbox::describe(t);
}

// A Feature transfer the reader never answers: the kernel gives up on it
// after its limit (ETIMEDOUT), and a stop asked for meanwhile is the news,
// for a chunk of the command as for a read. The write row is the hostile
// reader campaign's seed 3.
struct UnansweredCase {
    const char *name;
    Op op;
    int nth;
    std::vector<std::string> args;
    std::size_t printed;
};

void PrintTo(const UnansweredCase &c, std::ostream *os) { *os << c.name; }

const UnansweredCase unanswered_cases[] = {
    {"second_read", Op::Read, 1, SEND, 1},
    {"second_chunk_hostile_seed_3", Op::Write, 1, SEND_16, 0},
};

class HidrawUnanswered : public ::testing::TestWithParam<UnansweredCase> {};

TEST_P(HidrawUnanswered, AStopEndsItBySignalOnceTheKernelGivesUp)
{
    const UnansweredCase &c = GetParam();
    model::UmockdevBus bus(model::with_fault(model::scenario("reply"), {c.op, c.nth, FaultKind::Silent, 0}));
    blackbox::RunOptions opt;
    opt.args = c.args;
    bool waiting = false;
    opt.on_start = [&](pid_t pid) {
        waiting = blackbox::eventually([&] { return bus.trace().left_unanswered(); });
        ::kill(pid, SIGTERM);
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);

    ASSERT_TRUE(waiting) << "the transfer left unanswered never came";
    expect_stopped_by(SIGTERM, r, bus);
    EXPECT_EQ(bus.trace().get_reports().size(), c.printed);
}

INSTANTIATE_TEST_SUITE_P(Table, HidrawUnanswered, ::testing::ValuesIn(unanswered_cases), blackbox::RowName());

}  // namespace
