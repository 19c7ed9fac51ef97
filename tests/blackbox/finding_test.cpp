// SPDX-License-Identifier: MIT
// Several readers of the same ids, told apart by where they are plugged and
// by their serial numbers: the long listing, --port and --serial, narrowing a
// listing or picking the device a command goes to, and every value refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <unistd.h>

#include "cases.h"

namespace {

using blackbox::NAK_LINE;
using blackbox::UNKNOWN_PARAMETER;
using blackbox::USAGE_TEXT;
using model::Bytes;

const Bytes REV_ALL = {0x02, 0x52, 0x1f, 0x03, 0x4c};

// "ports", in list order: readers at 2-1 (no serial), 1-3 (QL-0002) and
// 1-2.4 (QL-0001, behind the hub 1-2), the hub, the root hub of bus 1.
const std::string R21 = "vid_0acd:pid_0520:bus_2:device_5";
const std::string R13 = "vid_0acd:pid_0520:bus_1:device_7";
const std::string R124 = "vid_0acd:pid_0520:bus_1:device_9";
const std::string STRINGS = " manufacturer=quodlin\\x20test\\x20bench product=Simulated\\x20reader\n";
const std::string L21 = R21 + " port=2-1 serial=- driver=usbhid hidraw=/dev/hidraw2" + STRINGS;
const std::string L13 = R13 + " port=1-3 serial=QL-0002 driver=usbhid hidraw=/dev/hidraw1" + STRINGS;
const std::string L124 = R124 + " port=1-2.4 serial=QL-0001 driver=usbhid hidraw=/dev/hidraw0" + STRINGS;

// "strings": a reader at 1-2 whose strings need writing out, and one at
// 1-1 whose serial number is "-".
const std::string ODD_SERIAL = "a\\x20b\\x22c\\x27\\x5cd-\\xc3\\xa9\\x7f";

struct FindCase {
    const char *name;
    const char *scenario;
    std::vector<std::string> args;
    std::string out;
    std::string err = "";
    int status = 0;
    int sent_to = -1;  // the device that got the command, -1 for none
};

const FindCase find_cases[] = {
    // Listing, plain and long, narrowed and not; -d never narrows it.
    {"plain_listing", "ports", {}, R21 + "\n" + R13 + "\n" + R124 + "\n"},
    {"long_listing", "ports", {"--long"}, L21 + L13 + L124},
    {"long_after_a_command_word_lists", "ports", {"-l", "--long"}, L21 + L13 + L124},
    {"long_ignores_selector", "ports", {"-dbus_2", "--long"}, L21 + L13 + L124},
    {"listing_ignores_all", "ports", {"--all"}, R21 + "\n" + R13 + "\n" + R124 + "\n"},
    {"long_listing_ignores_all", "ports", {"--long", "--all", "-l"}, L21 + L13 + L124},
    {"long_narrowed_by_port_with_a_dot", "ports", {"--long", "--port=1-2.4"}, L124},
    {"plain_narrowed_by_port", "ports", {"--port=1-3"}, R13 + "\n"},
    {"plain_narrowed_by_serial", "ports", {"--serial=QL-0001"}, R124 + "\n"},
    {"long_narrowed_by_both", "ports", {"--serial=QL-0002", "--port=1-3", "--long"}, L13},
    {"narrowed_to_nothing", "ports", {"--port=1-3", "--serial=QL-0001"}, ""},
    {"no_such_port_lists_nothing", "ports", {"--long", "--port=3-1"}, ""},
    {"hub_in_a_long_listing", "ports", {"-v05e3", "-p0608", "--long"},
     "vid_05e3:pid_0608:bus_1:device_2 port=1-2 serial=- driver=hub hidraw=- manufacturer=GenesysLogic "
     "product=USB2.0\\x20Hub\n"},
    {"root_hub_has_no_port", "ports", {"-v1d6b", "-p2", "--long"},
     "vid_1d6b:pid_0002:bus_1:device_1 port=- serial=- driver=hub hidraw=- "
     "manufacturer=Linux\\x206.1.0\\x20xhci-hcd product=xHCI\\x20Host\\x20Controller\n"},
    {"unbound_reader_has_no_driver_nor_node", "unbound", {"--long"},
     "vid_0acd:pid_0520:bus_3:device_9 port=3-1 serial=- driver=- hidraw=-" + STRINGS},
    {"strings_written_so_they_split_on_spaces", "strings", {"--long"},
     "vid_0acd:pid_0520:bus_1:device_4 port=1-2 serial=" + ODD_SERIAL +
         " driver=usbhid hidraw=/dev/hidraw1 manufacturer=ACME\\x20\\x22Labs\\x22 product=R\\x5c2\\x20caf\\xc3\\xa9\n"
         "vid_0acd:pid_0520:bus_1:device_3 port=1-1 serial=\\x2d driver=usbhid hidraw=/dev/hidraw0 "
         "manufacturer=- product=\\x2d\n"},

    // A command: the first device in list order that has all that is given.
    {"default_is_the_first_listed", "ports", {"-creview_all"}, NAK_LINE, "", 0, 0},
    {"by_port", "ports", {"--port=1-3", "-creview_all"}, NAK_LINE, "", 0, 1},
    {"by_port_with_a_dot", "ports", {"-creview_all", "--port=1-2.4"}, NAK_LINE, "", 0, 2},
    {"by_serial", "ports", {"--serial=QL-0001", "-creview_all"}, NAK_LINE, "", 0, 2},
    {"by_other_serial", "ports", {"--serial=QL-0002", "-creview_all"}, NAK_LINE, "", 0, 1},
    {"by_both", "ports", {"--port=1-3", "--serial=QL-0002", "-creview_all"}, NAK_LINE, "", 0, 1},
    {"with_a_selector_too", "ports", {"-dbus_1", "--serial=QL-0001", "-creview_all"}, NAK_LINE, "", 0, 2},
    {"long_changes_nothing_for_a_command", "ports", {"--long", "--port=1-3", "-creview_all"}, NAK_LINE, "", 0, 1},
    {"by_port_through_hidraw", "ports", {"--hidraw", "--port=2-1", "-creview_all"}, NAK_LINE, "", 0, 0},
    {"by_serial_through_hidraw", "ports", {"--serial=QL-0001", "-creview_all", "--hidraw"}, NAK_LINE, "", 0, 2},
    {"later_port_wins", "ports", {"--port=1-3", "--port=1-2.4", "-creview_all"}, NAK_LINE, "", 0, 2},
    {"by_written_out_serial", "strings", {"--serial=" + ODD_SERIAL, "-creview_all"}, NAK_LINE, "", 0, 0},
    {"by_raw_serial", "strings", {"--serial=a b\"c'\\x5cd-\xc3\xa9\x7f", "-creview_all"}, NAK_LINE, "", 0, 0},
    {"by_serial_that_is_a_dash", "strings", {"--serial=\\x2d", "-creview_all"}, NAK_LINE, "", 0, 1},
    {"by_serial_dash_as_it_is", "strings", {"--serial=-", "-creview_all"}, NAK_LINE, "", 0, 1},
    // -d alone is refused as it always was: a port or serial beside it does
    // not turn it into "any device of any ids".
    {"empty_selector_with_a_port_is_refused", "ports", {"-d", "--port=1-3", "-creview_all"}, "", "", 255},
    {"empty_selector_with_a_serial_is_refused", "ports", {"--hidraw", "--serial=QL-0001", "-d", "-creview_all"}, "",
     "", 255},

    // Nothing has all of it: the criteria given, as --long writes them.
    {"port_and_serial_of_two_readers", "ports", {"--port=1-3", "--serial=QL-0001", "-creview_all"}, "",
     "Device not found: vid_0acd:pid_0520 port=1-3 serial=QL-0001\n", 252},
    {"port_of_the_hub_is_passed_over", "ports", {"--port=1-2", "-creview_all"}, "",
     "Device not found: vid_0acd:pid_0520 port=1-2\n", 252},
    {"port_and_selector_apart", "ports", {"-ddevice_5", "--port=1-3", "-creview_all"}, "",
     "Device not found: device_5 port=1-3\n", 252},
    {"no_serial_never_matches", "ports", {"--port=2-1", "--serial=-", "-creview_all"}, "",
     "Device not found: vid_0acd:pid_0520 port=2-1 serial=\\x2d\n", 252},
    {"serial_written_out_in_the_message", "ports", {"--serial=no such\\x5c", "-creview_all"}, "",
     "Device not found: vid_0acd:pid_0520 serial=no\\x20such\\x5c\n", 252},
    {"other_ids", "ports", {"-p0521", "--serial=QL-0001", "-creview_all"}, "",
     "Device not found: vid_0acd:pid_0521 serial=QL-0001\n", 252},
    {"not_found_through_hidraw", "ports", {"--hidraw", "--port=9-9", "-creview_all"}, "",
     "Device not found: vid_0acd:pid_0520 port=9-9\n", 252},
};

void PrintTo(const FindCase &c, std::ostream *os) { *os << c.name; }

class Finding : public ::testing::TestWithParam<FindCase> {};

// What a run printed and ended with, and that only device sent_to (-1 for
// none) received the command and had a node opened: its usbfs node, or
// with hidraw its hidraw node alone. Every driver is where it was.
void expect_run(const model::UmockdevBus &bus, const model::Scenario &s, const blackbox::RunResult &r, int status,
                const std::string &out, const std::string &err, int sent_to, bool hidraw)
{
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    for (std::size_t i = 0; i < s.devices.size(); ++i) {
        const model::Trace t = bus.trace(i);
        const bool chosen = static_cast<int>(i) == sent_to;
        EXPECT_EQ(t.set_reports(), chosen ? std::vector<Bytes>{REV_ALL} : std::vector<Bytes>{}) << "device " << i;
        if (!chosen || hidraw) {
            EXPECT_EQ(t.first(model::EventKind::Open), nullptr) << "device " << i << "'s usbfs node was opened";
        }
        if (!chosen) {
            EXPECT_EQ(t.first(model::EventKind::HidrawOpen), nullptr) << "device " << i << "'s hidraw node was opened";
        }
        EXPECT_EQ(bus.driver_now(i), s.devices[i].bound ? s.devices[i].driver : "") << "device " << i;
    }
}

TEST_P(Finding, PicksTheReaderItsPortOrSerialSays)
{
    const FindCase &c = GetParam();
    const model::Scenario &s = model::scenario(c.scenario);
    model::UmockdevBus bus(s);
    const blackbox::RunResult r = blackbox::run_args(bus, c.args);
    const bool hidraw = std::find(c.args.begin(), c.args.end(), "--hidraw") != c.args.end();
    expect_run(bus, s, r, c.status, c.out, c.err, c.sent_to, hidraw);
}

INSTANTIATE_TEST_SUITE_P(Table, Finding, ::testing::ValuesIn(find_cases), blackbox::RowName());

struct BadValue {
    const char *name;
    std::vector<std::string> args;
    std::string err;
    int status = 255;
    std::string out = "";
};

const std::string HELP_START = USAGE_TEXT + "\n\n";

const BadValue bad_values[] = {
    {"port_empty", {"--port=", "-creview_all"}, "Bad value for --port: \n"},
    {"port_not_a_number", {"--port=x"}, "Bad value for --port: x\n"},
    {"port_leading_zero", {"-creview_all", "--port=1-02"}, "Bad value for --port: 1-02\n"},
    {"port_bus_zero", {"--port=0-1", "-creview_all"}, "Bad value for --port: 0-1\n"},
    {"port_bus_out_of_range", {"--port=256-1", "-creview_all"}, "Bad value for --port: 256-1\n"},
    {"port_number_out_of_range", {"--port=1-2.256", "--long"}, "Bad value for --port: 1-2.256\n"},
    {"port_eight_ports", {"--port=1-1.2.3.4.5.6.7.8", "-creview_all"}, "Bad value for --port: 1-1.2.3.4.5.6.7.8\n"},
    {"port_no_ports", {"--port=1", "-creview_all"}, "Bad value for --port: 1\n"},
    {"port_trailing_dot", {"--port=1-2.", "-creview_all"}, "Bad value for --port: 1-2.\n"},
    {"serial_empty", {"--serial=", "-creview_all"}, "Bad value for --serial: \n"},
    {"serial_bad_escape", {"--serial=a\\x4g", "-creview_all"}, "Bad value for --serial: a\\x4g\n"},
    {"serial_short_escape", {"--serial=a\\x4"}, "Bad value for --serial: a\\x4\n"},
    {"serial_lone_backslash", {"--serial=a\\b", "--long"}, "Bad value for --serial: a\\b\n"},
    {"serial_nul", {"--serial=\\x00", "-creview_all"}, "Bad value for --serial: \\x00\n"},
    {"bad_value_before_help_wins", {"--port=x", "--help"}, "Bad value for --port: x\n"},
    {"first_bad_value_is_the_one_said", {"--serial=\\", "--port=x"}, "Bad value for --serial: \\\n"},
    // --wait and --timeout: decimal digits only, no sign, no leading zero,
    // within their ranges.
    {"wait_zero", {"--wait=0", "-creview_all"}, "Bad value for --wait: 0\n"},
    {"wait_above_a_day", {"--wait=86401", "-creview_all"}, "Bad value for --wait: 86401\n"},
    {"wait_far_above_a_day", {"--wait=18446744073709551617"}, "Bad value for --wait: 18446744073709551617\n"},
    {"wait_empty", {"--wait=", "-creview_all"}, "Bad value for --wait: \n"},
    {"wait_signed", {"--wait=+5", "-creview_all"}, "Bad value for --wait: +5\n"},
    {"wait_negative", {"--wait=-1"}, "Bad value for --wait: -1\n"},
    {"wait_leading_zero", {"--wait=05", "-creview_all"}, "Bad value for --wait: 05\n"},
    {"wait_with_a_unit", {"--wait=5s", "-creview_all"}, "Bad value for --wait: 5s\n"},
    {"wait_fraction", {"--wait=1.5", "-creview_all"}, "Bad value for --wait: 1.5\n"},
    {"wait_space", {"--wait= 5", "-creview_all"}, "Bad value for --wait:  5\n"},
    {"timeout_zero", {"--timeout=0", "-creview_all"}, "Bad value for --timeout: 0\n"},
    {"timeout_above_an_hour", {"-creview_all", "--timeout=3600001"}, "Bad value for --timeout: 3600001\n"},
    {"timeout_empty", {"--timeout=", "-creview_all"}, "Bad value for --timeout: \n"},
    {"timeout_leading_zero", {"--timeout=0100", "-creview_all"}, "Bad value for --timeout: 0100\n"},
    {"timeout_hex", {"--timeout=0x10", "-creview_all"}, "Bad value for --timeout: 0x10\n"},
    {"timeout_negative", {"--timeout=-100", "-creview_all"}, "Bad value for --timeout: -100\n"},
    // A good value before does not save a bad one after.
    {"bad_wait_after_a_good_one", {"--wait=5", "--wait=x", "-creview_all"}, "Bad value for --wait: x\n"},
    {"bad_timeout_after_a_good_one", {"--timeout=5", "--timeout=5x"}, "Bad value for --timeout: 5x\n"},
    // Without '=' they are no options at all.
    {"port_without_value", {"--port", "-creview_all"}, UNKNOWN_PARAMETER},
    {"timeout_without_value", {"--timeout", "-creview_all"}, UNKNOWN_PARAMETER},
    {"wait_misspelt", {"--waitt", "-creview_all"}, UNKNOWN_PARAMETER},
    {"serial_without_value", {"--serial", "1"}, UNKNOWN_PARAMETER},
    {"long_with_a_value", {"--long=1"}, UNKNOWN_PARAMETER},
    {"port_misspelt", {"--ports=1-1"}, UNKNOWN_PARAMETER},
    {"long_option_letters_are_case_sensitive", {"--PORT=1-1"}, UNKNOWN_PARAMETER},
    {"error_before_long_wins", {"-x", "--long"}, UNKNOWN_PARAMETER},
    // --help where it stands: what follows it is not looked at.
    {"help_before_a_bad_value", {"--help", "--port=x"}, "", 0, "help"},
};

void PrintTo(const BadValue &c, std::ostream *os) { *os << c.name; }

class BadValues : public ::testing::TestWithParam<BadValue> {};

TEST_P(BadValues, RefusedWhereTheyStandAndNothingOpened)
{
    const BadValue &c = GetParam();
    const model::Scenario &s = model::scenario("ports");
    model::UmockdevBus bus(s);
    const blackbox::RunResult r = blackbox::run_args(bus, c.args);
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.out == "help") {
        EXPECT_EQ(r.out.rfind(HELP_START, 0), 0U) << r.out;
    } else {
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_FALSE(blackbox::any_opened(bus, s.devices.size()));
}

INSTANTIATE_TEST_SUITE_P(Table, BadValues, ::testing::ValuesIn(bad_values), blackbox::RowName());

// A bad value is refused before libusb starts: with libusb's start made to
// fail, the message is still the value's and the status the argument error.
TEST(BadValueFirst, BeforeLibusbStarts)
{
    model::UmockdevBus bus(model::scenario("ports"));
    const std::pair<const char *, const char *> bad[] = {{"--port=1-02", "Bad value for --port: 1-02\n"},
                                                         {"--wait=0", "Bad value for --wait: 0\n"},
                                                         {"--timeout=0", "Bad value for --timeout: 0\n"}};
    for (const auto &[value, err] : bad) {
        blackbox::RunOptions opt;
        opt.args = {"--wait", value, "-creview_all"};
        opt.interpose_fail = "init";
        opt.interpose_code = -99;
        const blackbox::RunResult r = blackbox::run(bus, opt);
        EXPECT_TRUE(r.exited) << blackbox::describe(r);
        EXPECT_EQ(r.status, 255) << value;
        EXPECT_EQ(r.err, err);
    }
}

// While a program holds interface 0 the long listing says usbfs, and it
// takes nothing itself: the exchange under way finishes as it would have.
TEST(LongListing, ShowsUsbfsWhileAnotherProgramHoldsTheReader)
{
    const model::Scenario s =
        model::with_fault(model::scenario("ports"), {model::Op::Read, 0, model::FaultKind::Hold, 0}, 1);
    model::UmockdevBus bus(s);
    blackbox::RunOptions opt;
    opt.args = {"--port=1-3", "-creview_all"};
    bool held = false;
    blackbox::RunResult during;
    opt.on_start = [&](pid_t) {
        held = bus.wait_for_hold(std::chrono::seconds(20));
        blackbox::RunOptions beside;
        beside.args = {"--long", "--serial=QL-0002"};
        beside.beside = true;
        during = blackbox::run(bus, beside);
        bus.let_go();
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);
    ASSERT_TRUE(held) << "the read never came";
    EXPECT_EQ(during.status, 0) << blackbox::describe(during);
    EXPECT_EQ(during.out, R13 + " port=1-3 serial=QL-0002 driver=usbfs hidraw=/dev/hidraw1" + STRINGS);
    EXPECT_EQ(during.err, "");
    EXPECT_EQ(r.status, 0) << blackbox::describe(r);
    EXPECT_EQ(r.out, NAK_LINE);
    EXPECT_EQ(bus.driver_now(1), "usbhid");
    // Afterwards the driver is back in sysfs too.
    const blackbox::RunResult after = blackbox::run_args(bus, {"--long", "--port=1-3"});
    EXPECT_EQ(after.out, L13);
}

// A serial number holding what a shell acts on, listed, then pasted inside
// single quotes after --serial= as the listing says to: the shell hands it
// over as it stands, runs none of it, and it picks that reader.
TEST(LongListing, SerialsPasteSafelyIntoAShell)
{
    const blackbox::TempFile dir("");
    const std::string mark = dir.dir() + "/ran";
    const std::string metas = "! \" # $ & ' ( ) * ; < > ? [ ] ^ ` { | } ~";
    for (const std::string &serial :
         {"$(touch " + mark + ")", "`touch " + mark + "`", std::string("a'b\"c"), "x;touch " + mark + ";y",
          "q'$(>" + mark + ")'" + metas, "q'`>" + mark + "`'", "q';>" + mark + ";'", std::string("QL-0001%+,./:=@_")}) {
        model::Scenario s = model::scenario("ports");
        s.devices.at(1).serial = serial;
        model::UmockdevBus bus(s);
        const blackbox::RunResult listed = blackbox::run_args(bus, {"--long", "--port=1-3"});
        ASSERT_EQ(listed.status, 0) << blackbox::describe(listed);
        const std::string::size_type at = listed.out.find(" serial=");
        ASSERT_NE(at, std::string::npos) << listed.out;
        const std::string field = listed.out.substr(at + 8, listed.out.find(' ', at + 8) - at - 8);
        for (const char c : metas)
            EXPECT_EQ(c == ' ' ? std::string::npos : field.find(c), std::string::npos)
                << "'" << c << "' left as it is in " << field;

        blackbox::RunOptions paste;
        paste.program = "/bin/sh";
        paste.args = {"-c", std::string("exec ") + QUODLIN_BINARY + " --serial='" + field + "' -creview_all"};
        const blackbox::RunResult r = blackbox::run(bus, paste);
        EXPECT_EQ(::access(mark.c_str(), F_OK), -1) << "the shell ran part of " << field;
        ::unlink(mark.c_str());
        expect_run(bus, s, r, 0, NAK_LINE, "", 1, false);

        // The serial of a message pasted back says the same again.
        model::UmockdevBus empty(model::scenario("ports"));
        const std::string wanted = "no" + serial;
        const blackbox::RunResult missed = blackbox::run_args(empty, {"--serial=" + wanted, "-creview_all"});
        EXPECT_EQ(missed.status, 252) << blackbox::describe(missed);
        const std::string head = "Device not found: vid_0acd:pid_0520 serial=";
        ASSERT_EQ(missed.err.rfind(head, 0), 0U) << missed.err;
        const std::string said = missed.err.substr(head.size(), missed.err.size() - head.size() - 1);
        paste.args = {"-c", std::string("exec ") + QUODLIN_BINARY + " --serial='" + said + "' -creview_all"};
        const blackbox::RunResult again = blackbox::run(empty, paste);
        EXPECT_EQ(::access(mark.c_str(), F_OK), -1) << "the shell ran part of " << said;
        ::unlink(mark.c_str());
        EXPECT_EQ(again.status, 252) << blackbox::describe(again);
        EXPECT_EQ(again.err, missed.err);
    }
}

// Strings that end in a line end or a space of their own: the kernel adds
// one "\n" to each sysfs value, and that one alone is not the device's. The
// listing shows the rest and --serial picks by it, exactly, on both paths.
// "ports" with readers at 2-1 "AB\r", 1-3 "AB" and 1-2.4 "AB\n".
model::Scenario line_ends()
{
    model::Scenario s = model::scenario("ports");
    s.devices.at(0).serial = "AB\r";
    s.devices.at(1).serial = "AB";
    s.devices.at(2).serial = "AB\n";
    s.devices.at(2).manufacturer = "M\r\n";
    s.devices.at(2).product = "P \n\n";
    return s;
}

struct LineEndCase {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    int sent_to = -1;
};

const LineEndCase line_end_cases[] = {
    {"long_listing_keeps_them", {"--long"},
     R21 + " port=2-1 serial=AB\\x0d driver=usbhid hidraw=/dev/hidraw2" + STRINGS + R13 +
         " port=1-3 serial=AB driver=usbhid hidraw=/dev/hidraw1" + STRINGS + R124 +
         " port=1-2.4 serial=AB\\x0a driver=usbhid hidraw=/dev/hidraw0 manufacturer=M\\x0d\\x0a "
         "product=P\\x20\\x0a\\x0a\n"},
    {"json_keeps_them", {"--json", "--port=1-2.4"},
     "{\"type\":\"device\",\"name\":\"vid_0acd:pid_0520:bus_1:device_9\",\"vid\":\"0acd\",\"pid\":\"0520\","
     "\"bus\":1,\"device\":9,\"port\":\"1-2.4\",\"serial\":\"AB\\n\",\"driver\":\"usbhid\","
     "\"hidraw\":\"/dev/hidraw0\",\"manufacturer\":\"M\\r\\n\",\"product\":\"P \\n\\n\"}\n"},
    {"listing_narrowed_by_a_carriage_return", {"--serial=AB\\x0d"}, R21 + "\n"},
    {"listing_narrowed_by_the_bare_serial", {"--serial=AB"}, R13 + "\n"},
    {"carriage_return_picks_its_reader", {"--serial=AB\\x0d", "-creview_all"}, NAK_LINE, 0},
    {"bare_serial_picks_its_reader", {"--serial=AB", "-creview_all"}, NAK_LINE, 1},
    {"line_end_picks_its_reader", {"--serial=AB\\x0a", "-creview_all"}, NAK_LINE, 2},
    {"line_end_through_hidraw", {"--hidraw", "--serial=AB\\x0a", "-creview_all"}, NAK_LINE, 2},
    {"carriage_return_through_hidraw", {"--serial=AB\\x0d", "--hidraw", "-creview_all"}, NAK_LINE, 0},
};

void PrintTo(const LineEndCase &c, std::ostream *os) { *os << c.name; }

class LineEnds : public ::testing::TestWithParam<LineEndCase> {};

TEST_P(LineEnds, OnlyTheKernelsOwnLineEndIsDropped)
{
    const LineEndCase &c = GetParam();
    const model::Scenario s = line_ends();
    model::UmockdevBus bus(s);
    const blackbox::RunResult r = blackbox::run_args(bus, c.args);
    const bool hidraw = std::find(c.args.begin(), c.args.end(), "--hidraw") != c.args.end();
    expect_run(bus, s, r, 0, c.out, "", c.sent_to, hidraw);
}

INSTANTIATE_TEST_SUITE_P(Table, LineEnds, ::testing::ValuesIn(line_end_cases), blackbox::RowName());

// The library's entry point by target, from another program: the same
// choice as the tool's, and what only a library caller can get wrong.
struct ToCase {
    const char *name;
    const char *scenario;
    std::vector<std::string> fields;  // SELECTOR PORT SERIAL HIDRAW [SIZE]
    std::string out;
    std::string err = "";
    int sent_to = -1;
};

const std::string NO_SIZE = std::to_string(sizeof(std::size_t));

const ToCase to_cases[] = {
    {"port_alone", "ports", {"null", "1-2.4", "null", "0"}, NAK_LINE, "result 0\n", 2},
    {"serial_alone", "ports", {"null", "null", "QL-0002", "0"}, NAK_LINE, "result 0\n", 1},
    {"serial_is_the_raw_string", "strings", {"null", "null", "a b\"c'\\d-\xc3\xa9\x7f", "0"},
     NAK_LINE, "result 0\n", 0},
    {"serial_is_not_decoded", "strings", {"null", "null", ODD_SERIAL, "0"}, "",
     "Device not found: serial=a\\x5cx20b\\x5cx22c\\x5cx27\\x5cx5cd-\\x5cxc3\\x5cxa9\\x5cx7f\nresult -4\n"},
    {"selector_alone", "ports", {"bus_1", "null", "null", "0"}, NAK_LINE, "result 0\n", 1},
    {"empty_strings_are_not_given", "ports", {"", "", "QL-0001", "0"}, NAK_LINE, "result 0\n", 2},
    {"through_hidraw", "ports", {"null", "2-1", "null", "1"}, NAK_LINE, "result 0\n", 0},
    {"nothing_given", "ports", {"null", "null", "null", "0"}, "", "result -1\n"},
    {"all_empty", "ports", {"", "", "", "0"}, "", "result -1\n"},
    {"malformed_port", "ports", {"vid_0acd", "1-02", "null", "0"}, "", "result -1\n"},
    {"not_found_says_what_was_given", "ports", {"vid_0acd", "1-2", "QL-0001", "0"}, "",
     "Device not found: vid_0acd port=1-2 serial=QL-0001\nresult -4\n"},
    // A caller that knows only size and selector: port, serial and hidraw
    // are past its struct, whatever the bytes there hold.
    {"fields_past_size_not_given", "ports", {"bus_1", "1-2.4", "QL-0001", "1", std::to_string(2 * sizeof(void *))},
     NAK_LINE, "result 0\n", 1},
    {"size_too_small_for_anything", "ports", {"bus_1", "1-2.4", "QL-0001", "0", NO_SIZE}, "", "result -1\n"},
    // A size that ends inside a field leaves that field out: half a pointer
    // is no pointer.
    {"size_ending_inside_port_keeps_the_selector_alone", "ports",
     {"bus_1", "1-2.4", "QL-0001", "1", std::to_string(2 * sizeof(void *) + 4)}, NAK_LINE, "result 0\n", 1},
    {"size_ending_inside_selector_gives_nothing", "ports",
     {"bus_1", "1-2.4", "QL-0001", "0", std::to_string(sizeof(std::size_t) + 1)}, "", "result -1\n"},
};

void PrintTo(const ToCase &c, std::ostream *os) { *os << c.name; }

class SendTo : public ::testing::TestWithParam<ToCase> {};

TEST_P(SendTo, PicksAsTheToolDoes)
{
    const ToCase &c = GetParam();
    const model::Scenario &s = model::scenario(c.scenario);
    model::UmockdevBus bus(s);
    blackbox::RunOptions opt;
    opt.program = blackbox::LIBRARY_CALLER;
    opt.args = {"to"};
    opt.args.insert(opt.args.end(), c.fields.begin(), c.fields.end());
    const bool hidraw = c.fields.at(3) == "1" && c.fields.size() == 4;
    expect_run(bus, s, blackbox::run(bus, opt), 0, c.out, c.err, c.sent_to, hidraw);
}

INSTANTIATE_TEST_SUITE_P(Table, SendTo, ::testing::ValuesIn(to_cases), blackbox::RowName());

}  // namespace
