// SPDX-License-Identifier: MIT
// Sending: the bytes that reach the device from each source of a command,
// how they are cut into reports, the check byte, which device is picked,
// what is printed of the reply, and what happens to the kernel driver.
#include <gtest/gtest.h>

#include <optional>

#include "cases.h"

namespace {

using model::Bytes;

struct SendCase {
    const char *name;
    const char *scenario;
    std::vector<std::string> args;  // FILE stands for a command file holding `file`
    std::vector<Bytes> writes;      // SET_REPORT payloads the picked device gets
    std::size_t device = 0;         // the device that is picked
    std::optional<std::string> file = std::nullopt;
    std::optional<std::string> out = std::nullopt;  // default: the device's replies
};

// n bytes 0x11, 0x12, ... as text, with a placeholder last byte.
std::string counting_list(int n)
{
    std::string s;
    char tok[4];
    for (int i = 0; i < n; ++i) {
        std::snprintf(tok, sizeof tok, "%02x", i + 1 == n ? 0 : (0x11 + i) & 0xff);
        s += (i == 0 ? "" : " ") + std::string(tok);
    }
    return s;
}

// The same bytes as they go out: in reports of 8 and with the check byte.
std::vector<Bytes> counting_reports(int n)
{
    Bytes all;
    std::uint8_t x = 0;
    for (int i = 0; i + 1 < n; ++i) {
        all.push_back(static_cast<std::uint8_t>(0x11 + i));
        x = static_cast<std::uint8_t>(x ^ all.back());
    }
    all.push_back(x);
    std::vector<Bytes> out;
    for (std::size_t at = 0; at < all.size(); at += 8)
        out.emplace_back(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(std::min(at + 8, all.size())));
    return out;
}

const Bytes REV_ALL = {0x02, 0x52, 0x1f, 0x03, 0x4c};
const Bytes GET_VERSION = {0x02, 0x52, 0x22, 0x03, 0x71};

// 1024 bytes in 2047 characters; the check byte of 1023 fives is 05.
std::string fives(int n)
{
    std::string s = "5";
    for (int i = 1; i < n; ++i)
        s += " 5";
    return s;
}
const std::string FIVES_1024 = fives(1024);

// A 2048-byte file whose last token ends at its last byte.
const std::string TEXT_2048 = "02 52 1f 03" + std::string(2048 - 13, ' ') + "00";

const SendCase send_cases[] = {
    // One command, three sources.
    {"named_review_all", "one", {"-creview_all"}, {REV_ALL}},
    {"named_get_version", "one", {"-cget_version"}, {GET_VERSION}},
    {"byte_list", "one", {"-h02 52 1f 03 4c"}, {REV_ALL}},
    {"byte_list_short_and_uppercase_tokens", "one", {"-h2 52 1F 3 4c"}, {REV_ALL}},
    {"byte_list_runs_of_separators", "one", {"-h\n 02  52\n\n1f 03 4c \n"}, {REV_ALL}},
    {"file", "one", {"-fFILE"}, {REV_ALL}, 0, "02 52 1f 03 4c\n"},
    {"file_one_byte_a_line", "one", {"-fFILE"}, {REV_ALL}, 0, "02\n52\n1f\n03\n4c"},
    // Options, left to right.
    {"later_command_wins", "one", {"-creview_all", "-cget_version"}, {GET_VERSION}},
    {"later_byte_list_wins", "one", {"-cget_version", "-h01 02 03"}, {{0x01, 0x02, 0x03}}},
    {"unknown_name_keeps_earlier", "one", {"-h01 02 03", "-cversion"}, {{0x01, 0x02, 0x03}}},
    {"command_after_list_sends", "one", {"-l", "-creview_all"}, {REV_ALL}},
    {"file_after_byte_list_wins", "one", {"-h01 02", "-fFILE"}, {GET_VERSION}, 0, "02 52 22 03 00"},
    // The check byte replaces the last byte.
    {"check_byte_replaces_placeholder", "one", {"-h02 52 1f 03 00"}, {REV_ALL}},
    {"check_byte_replaces_last_byte", "one", {"-h02 52 1f 03"}, {{0x02, 0x52, 0x1f, 0x4f}}},
    {"check_byte_of_one_byte", "one", {"-h7f"}, {{0x00}}},
    {"check_byte_of_two_bytes", "one", {"-hff 00"}, {{0xff, 0xff}}},
    // Reports of at most 8 bytes, the last one short.
    {"chunk_5", "one", {"-h" + counting_list(5)}, counting_reports(5)},
    {"chunk_8", "one", {"-h" + counting_list(8)}, counting_reports(8)},
    {"chunk_9", "one", {"-h" + counting_list(9)}, counting_reports(9)},
    {"chunk_16", "one", {"-h" + counting_list(16)}, counting_reports(16)},
    {"chunk_17", "one", {"-h" + counting_list(17)}, counting_reports(17)},
    {"byte_list_of_1024", "one", {"-h" + counting_list(1024)}, counting_reports(1024)},
    {"file_of_682_bytes", "one", {"-fFILE"}, counting_reports(682), 0, counting_list(682)},
    {"file_of_1024_one_digit_tokens", "one", {"-fFILE"}, std::vector<Bytes>(128, Bytes(8, 0x05)), 0, FIVES_1024},
    // The first 2048 bytes of a file.
    {"file_exactly_2048", "one", {"-fFILE"}, {REV_ALL}, 0, TEXT_2048},
    {"file_2048_and_a_newline", "one", {"-fFILE"}, {REV_ALL}, 0, TEXT_2048 + "\n"},
    {"file_2048_and_blank_lines", "one", {"-fFILE"}, {REV_ALL}, 0, TEXT_2048 + " \n\n  \n"},
    {"file_2048_and_65536_blanks", "one", {"-fFILE"}, {REV_ALL}, 0, TEXT_2048 + std::string(65536, '\n')},
    {"file_nul_ends_text", "one", {"-fFILE"}, {{0x01, 0x02, 0x03}}, 0, std::string("01 02 00\0zz 99", 14)},
    {"file_nul_then_text_beyond_2048", "one", {"-fFILE"}, {REV_ALL}, 0,
     std::string("02 52 1f 03 00\0", 15) + std::string(3000, 'z')},
    // Which device: the first in list order whose name holds the selector.
    {"first_of_same_ids", "three_same", {"-creview_all"}, {REV_ALL}, 0},
    {"selector_substring_matches_device_12", "substring", {"-dbus_1:device_1", "-creview_all"}, {REV_ALL}, 0},
    {"full_name_is_a_substring_too", "substring", {"-dvid_0acd:pid_0520:bus_1:device_1", "-creview_all"}, {REV_ALL}, 0},
    {"selector_middle_of_name", "substring", {"-dpid_0520:bus_3", "-creview_all"}, {REV_ALL}, 2},
    {"selector_ignores_vendor", "mixed", {"-d:device_", "-creview_all"}, {REV_ALL}, 0},
    {"selector_bus_3_matches_bus_31", "mixed", {"-dpid_0520:bus_3", "-creview_all"}, {REV_ALL}, 5},
    {"selector_overrides_ids", "mixed", {"-v1234", "-dpid_0520:bus_31", "-creview_all"}, {REV_ALL}, 5},
    {"ids_build_the_selector", "mixed", {"-v1234", "-creview_all"}, {REV_ALL}, 3},
    {"pid_builds_the_selector", "mixed", {"-p3000", "-creview_all"}, {REV_ALL}, 4},
    // A hub and a disk that the selector matches first are passed over.
    {"hub_and_disk_passed_over", "hub_disk_reader", {"-d:device_", "-creview_all"}, {REV_ALL}, 2},
    {"disk_passed_over_for_device_31", "hub_disk_reader", {"-dbus_2:device_3", "-creview_all"}, {REV_ALL}, 2},
    // What is printed of the reply.
    {"reply_printed_until_end", "reply", {"-creview_all"}, {REV_ALL}},
    {"near_miss_does_not_end", "near_miss", {"-creview_all"}, {REV_ALL}},
    {"short_reads_print_zeros", "short_read", {"-creview_all"}, {REV_ALL}, 0, std::nullopt,
     "aa bb cc dd ee ff 11 22 \n01 02 03 00 00 00 00 00 \n15 00 00 00 00 00 00 00 \n"},
};

void PrintTo(const SendCase &c, std::ostream *os) { *os << c.name; }

// Every row means the same through either path: the same device, the same
// reports, the same output.
class Sending : public ::testing::TestWithParam<std::tuple<SendCase, blackbox::Path>> {};

TEST_P(Sending, DeviceGetsTheseReports)
{
    const SendCase &c = std::get<0>(GetParam());
    const blackbox::Path path = std::get<1>(GetParam());
    const model::Scenario &s = model::scenario(c.scenario);
    model::UmockdevBus bus(s);
    blackbox::TempFile file(c.file.value_or(""));
    std::vector<std::string> args;
    for (const std::string &a : c.args)
        args.push_back(a == "-fFILE" ? "-f" + file.path() : a);

    const blackbox::RunResult r = blackbox::run_args(bus, blackbox::on_path(path, args));
    const model::Trace t = bus.trace(c.device);
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, 0) << blackbox::describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(t.set_reports(), c.writes) << blackbox::describe(t);
    EXPECT_EQ(blackbox::all_writes(bus, s.devices.size()).size(), c.writes.size()) << "another device was written to";
    for (std::size_t i = 0; i < s.devices.size(); ++i)
        if (i != c.device) {
            EXPECT_EQ(bus.trace(i).first(model::EventKind::Open), nullptr) << "device " << i << " was opened";
        }
    std::string expected_out;
    for (const model::Report &rep : s.devices[c.device].replies)
        expected_out += blackbox::report_line(rep.bytes);
    EXPECT_EQ(r.out, c.out.value_or(expected_out));
    EXPECT_EQ(bus.driver_now(c.device), "usbhid");
    EXPECT_TRUE(bus.unknown_requests().empty()) << bus.unknown_requests().front();
    if (path == blackbox::Path::Hidraw) {
        blackbox::expect_driver_kept(bus, s.devices.size());
        EXPECT_NE(t.first(model::EventKind::HidrawOpen), nullptr) << blackbox::describe(t);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Sending,
                         ::testing::Combine(::testing::ValuesIn(send_cases),
                                            ::testing::Values(blackbox::Path::Usbfs, blackbox::Path::Hidraw)),
                         [](const ::testing::TestParamInfo<Sending::ParamType> &row) {
                             return std::string(std::get<0>(row.param).name) + "_" +
                                    blackbox::path_name(std::get<1>(row.param));
                         });

// ---- Which device, for a library caller -----------------------------------------

// dev_open called by another program: the device it opens, as
// "RESULT bus_B:device_D", or "RESULT none" with the handle left empty.
struct OpenCase {
    const char *name;
    const char *scenario;
    std::string selector;
    std::string out;
};

const OpenCase open_cases[] = {
    {"first_of_same_ids", "three_same", "vid_0acd:pid_0520", "0 bus_2:device_7\n"},
    {"nothing_matches", "three_same", "bus_9", "0 none\n"},
    {"hub_passed_over", "hub_disk_reader", "bus_1:device_1", "0 none\n"},
    {"disk_passed_over", "hub_disk_reader", "vid_0781", "0 none\n"},
    {"reader_after_hub_and_disk", "hub_disk_reader", ":device_", "0 bus_2:device_31\n"},
};

void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

class Opening : public ::testing::TestWithParam<OpenCase> {};

TEST_P(Opening, LibraryOpensThisDevice)
{
    const OpenCase &c = GetParam();
    const model::Scenario &s = model::scenario(c.scenario);
    model::UmockdevBus bus(s);
    blackbox::RunOptions opt;
    opt.program = blackbox::LIBRARY_CALLER;
    opt.args = {"open", c.selector};
    const blackbox::RunResult r = blackbox::run(bus, opt);
    EXPECT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    // Opening is all it does, and only of the device it names: no driver is
    // touched, nothing is sent.
    std::size_t opened = 0;
    for (std::size_t i = 0; i < s.devices.size(); ++i) {
        opened += bus.trace(i).first(model::EventKind::Open) != nullptr ? 1 : 0;
        EXPECT_TRUE(bus.trace(i).interface_events().empty()) << i;
    }
    EXPECT_EQ(opened, c.out.find("none") == std::string::npos ? 1u : 0u);
    EXPECT_TRUE(blackbox::all_writes(bus, s.devices.size()).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, Opening, ::testing::ValuesIn(open_cases), blackbox::RowName());

// ---- The kernel driver -------------------------------------------------------

struct DriverCase {
    const char *name;
    const char *scenario;
    std::vector<std::string> calls;  // interface calls with their results, in order
    std::string err;
    int status;
    std::string driver_after;
};

const DriverCase driver_cases[] = {
    {"bound_is_detached_and_attached_again", "one",
     {"open=0", "getdriver=0", "getdriver=0", "disconnect=0", "claim=0", "release=0", "connect=1"}, "", 0, "usbhid"},
    {"unbound_with_no_driver_fails_reattach", "unbound",
     {"open=0", "getdriver=-61", "claim=0", "release=0", "connect=0"},
     "Fail to re-attach kernel driver with code -5", blackbox::status_of(-5), ""},
    {"unbound_driver_binds_on_reattach", "unbound_loadable",
     {"open=0", "getdriver=-61", "claim=0", "release=0", "connect=1"}, "", 0, "usbhid"},
};

void PrintTo(const DriverCase &c, std::ostream *os) { *os << c.name; }

class Driver : public ::testing::TestWithParam<DriverCase> {};

TEST_P(Driver, InterfaceTakenAndGivenBack)
{
    const DriverCase &c = GetParam();
    model::UmockdevBus bus(model::scenario(c.scenario));
    const blackbox::RunResult r = blackbox::run_args(bus, {"-creview_all"});
    const model::Trace t = bus.trace();
    std::vector<std::string> calls = t.calls();
    // The node is closed after the process is gone, if umockdev says so at all.
    if (!calls.empty() && calls.back() == "close=0")
        calls.pop_back();
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, blackbox::NAK_LINE);
    EXPECT_EQ(calls, c.calls) << blackbox::describe(t);
    EXPECT_EQ(t.set_reports(), std::vector<Bytes>{REV_ALL});
    EXPECT_EQ(bus.driver_now(), c.driver_after);
}

INSTANTIATE_TEST_SUITE_P(Table, Driver, ::testing::ValuesIn(driver_cases), blackbox::RowName());

// ---- Standard input and error closed by the caller ---------------------------

// The first file libusb opens would take a closed descriptor, and a message
// meant for stderr would go into it. While the exchange runs (held at its
// first read), each closed one must be /dev/null instead.
struct ClosedCase {
    const char *name;
    std::vector<int> closed;
};

void PrintTo(const ClosedCase &c, std::ostream *os) { *os << c.name; }

const ClosedCase closed_cases[] = {
    {"stdin", {0}},
    {"stderr", {2}},
    {"stdin_and_stderr", {0, 2}},
};

class StdClosed : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(StdClosed, DevNullTakesItsPlaceAndTheExchangeRuns)
{
    const ClosedCase &c = GetParam();
    const model::Scenario s =
        model::with_fault(model::scenario("reply"), {model::Op::Read, 0, model::FaultKind::Hold, 0});
    model::UmockdevBus bus(s);
    blackbox::RunOptions opt;
    opt.args = {"-creview_all"};
    opt.closed_fds = c.closed;
    bool held = false;
    std::vector<std::string> targets;
    opt.on_start = [&](pid_t pid) {
        held = bus.wait_for_hold(std::chrono::seconds(20));
        for (int fd : c.closed)
            targets.push_back(blackbox::fd_target(pid, fd));
        bus.let_go();
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);

    ASSERT_TRUE(held) << "the read never came";
    EXPECT_EQ(targets, std::vector<std::string>(c.closed.size(), "/dev/null"));
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, blackbox::lines_of(bus.trace().get_reports()));
    EXPECT_EQ(bus.trace().set_reports(), std::vector<Bytes>{REV_ALL});
    EXPECT_EQ(bus.driver_now(), "usbhid");
}

INSTANTIATE_TEST_SUITE_P(Table, StdClosed, ::testing::ValuesIn(closed_cases), blackbox::RowName());

// ---- The pause -----------------------------------------------------------------

class Pause : public ::testing::TestWithParam<blackbox::Path> {};

TEST_P(Pause, AtLeast500msBetweenLastWriteAndFirstRead)
{
    model::UmockdevBus bus(model::scenario("reply"));
    const blackbox::RunResult r = blackbox::run_args(bus, blackbox::on_path(GetParam(), {"-h" + counting_list(17)}));
    ASSERT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
    const model::Trace t = bus.trace();
    const model::Event *last_write = t.last(model::EventKind::Control, model::HID_SET_REPORT);
    const model::Event *first_read = t.first(model::EventKind::Control, model::HID_GET_REPORT);
    ASSERT_NE(last_write, nullptr);
    ASSERT_NE(first_read, nullptr);
    EXPECT_GE(first_read->t_ns - last_write->t_ns, 500'000'000) << blackbox::describe(t);
    // And no pause before the last chunk: all three went out before it.
    EXPECT_EQ(t.set_reports().size(), 3u);
    EXPECT_LT(last_write - &t.events[0], first_read - &t.events[0]);
    // Feature report 0 of interface 0 on both paths: the report-ID byte a
    // hidraw ioctl carries is not sent.
    for (const model::Event &e : t.events) {
        if (e.kind != model::EventKind::Control)
            continue;
        EXPECT_EQ(e.setup.wValue, 0x0300);
        EXPECT_EQ(e.setup.wIndex, 0);
        EXPECT_EQ(e.setup.wLength, e.setup.bRequest == model::HID_GET_REPORT ? 8 : e.data.size());
    }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, Pause, ::testing::Values(blackbox::Path::Usbfs, blackbox::Path::Hidraw),
                         [](const ::testing::TestParamInfo<blackbox::Path> &p) { return blackbox::path_name(p.param); });

}  // namespace
