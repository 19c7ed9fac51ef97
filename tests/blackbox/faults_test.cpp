// SPDX-License-Identifier: MIT
// The fault matrix: every libusb call the tool makes, made to fail, with
// what the user sees and where the kernel driver is left. Starting libusb,
// listing devices and reading a descriptor fail through the interposer; the
// rest fail in the simulated device, through the real libusb.
#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <cerrno>

#include "cases.h"

namespace {

using model::Fault;
using model::FaultKind;
using model::Op;

constexpr int OTHER = LIBUSB_ERROR_OTHER;  // what libusb makes of EIO
constexpr int NO_DEVICE = LIBUSB_ERROR_NO_DEVICE;
constexpr int NOT_FOUND = LIBUSB_ERROR_NOT_FOUND;
constexpr int BUSY = LIBUSB_ERROR_BUSY;
constexpr int PIPE = LIBUSB_ERROR_PIPE;
constexpr int IO = LIBUSB_ERROR_IO;
constexpr int NO_MEM = LIBUSB_ERROR_NO_MEM;

const std::string WRITE_FAILED = "fail to write data.\n";
const std::string READ_FAILED = "fail to read data.\n";

std::string reattach_failed(int code) { return "Fail to re-attach kernel driver with code " + std::to_string(code); }

const std::vector<std::string> SEND = {"-creview_all"};
const std::vector<std::string> LIST = {};
const std::vector<std::string> SEND_16 = {"-h01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 00"};

using blackbox::GIVEN_BACK;
using blackbox::TAKEN;
using blackbox::then;

struct FaultCase {
    const char *name;
    const char *scenario;
    std::vector<Fault> faults;
    std::vector<std::string> args;
    std::string err;
    int status;
    std::string driver_after;                // "" when no driver holds interface 0
    std::vector<std::string> events;         // interface events on the device, in order
    int reads_printed = 0;                   // replies printed before the failure
    std::string interpose = "";              // the libusb call the interposer fails
    int interpose_code = NO_MEM;
};

const FaultCase fault_cases[] = {
    // Starting libusb, listing, descriptors: only returned, except the
    // listing's descriptor message.
    {"list_init", "one", {}, LIST, "", blackbox::status_of(NO_MEM), "usbhid", {}, 0, "init"},
    {"list_device_list", "one", {}, LIST, "", blackbox::status_of(NO_MEM), "usbhid", {}, 0, "device_list"},
    {"list_descriptor", "one", {}, LIST, "failed to get device descriptor", 255, "usbhid", {}, 0, "descriptor", OTHER},
    {"send_init", "one", {}, SEND, "", blackbox::status_of(NO_MEM), "usbhid", {}, 0, "init"},
    {"send_device_list", "one", {}, SEND, "", blackbox::status_of(NO_MEM), "usbhid", {}, 0, "device_list"},
    {"send_descriptor", "one", {}, SEND, "", blackbox::status_of(OTHER), "usbhid", {}, 0, "descriptor", OTHER},
    // Opening and taking the interface: only returned; a detached driver
    // is given back when the claim fails.
    {"open_node_missing", "one", {{Op::Open, 0, FaultKind::Error, ENOENT}}, SEND, "",
     blackbox::status_of(NO_DEVICE), "usbhid", {}},
    {"driver_query_io_error", "one", {{Op::DriverQuery, 0, FaultKind::Error, EIO}}, SEND, "",
     blackbox::status_of(OTHER), "usbhid", {"getdriver"}},
    {"driver_query_device_gone", "one", {{Op::DriverQuery, 0, FaultKind::Error, ENODEV}}, SEND, "",
     blackbox::status_of(NO_DEVICE), "usbhid", {"getdriver"}},
    {"detach", "one", {{Op::Detach, 0, FaultKind::Error, EIO}}, SEND, "", blackbox::status_of(OTHER), "usbhid",
     {"getdriver", "getdriver", "disconnect"}},
    {"claim_busy_driver_reattached", "one", {{Op::Claim, 0, FaultKind::Error, EBUSY}}, SEND, "",
     blackbox::status_of(BUSY), "usbhid", then(TAKEN, {"connect"})},
    {"claim_and_reattach", "one",
     {{Op::Claim, 0, FaultKind::Error, EBUSY}, {Op::Attach, 0, FaultKind::Error, EIO}}, SEND, reattach_failed(OTHER),
     blackbox::status_of(BUSY), "", then(TAKEN, {"connect"})},
    {"claim_nothing_detached", "unbound_loadable", {{Op::Claim, 0, FaultKind::Error, EIO}}, SEND, "",
     blackbox::status_of(OTHER), "", {"getdriver", "claim"}},
    // Transfers: the message, the transfer's code, the driver given back.
    {"write_stall", "one", {{Op::Write, 0, FaultKind::Status, EPIPE}}, SEND, WRITE_FAILED, blackbox::status_of(PIPE),
     "usbhid", GIVEN_BACK},
    {"write_second_chunk_device_gone", "one", {{Op::Write, 1, FaultKind::Error, ENODEV}}, SEND_16, WRITE_FAILED,
     blackbox::status_of(NO_DEVICE), "usbhid", GIVEN_BACK},
    {"write_and_reattach", "one", {{Op::Write, 0, FaultKind::Status, EPIPE}, {Op::Attach, 0, FaultKind::Error, EIO}},
     SEND, WRITE_FAILED + reattach_failed(OTHER), blackbox::status_of(PIPE), "", GIVEN_BACK},
    {"read_first_stall", "reply", {{Op::Read, 0, FaultKind::Status, EPIPE}}, SEND, READ_FAILED,
     blackbox::status_of(PIPE), "usbhid", GIVEN_BACK},
    {"read_third_stall", "reply", {{Op::Read, 2, FaultKind::Status, EPIPE}}, SEND, READ_FAILED,
     blackbox::status_of(PIPE), "usbhid", GIVEN_BACK, 2},
    {"read_protocol_error", "reply", {{Op::Read, 1, FaultKind::Status, EPROTO}}, SEND, READ_FAILED,
     blackbox::status_of(IO), "usbhid", GIVEN_BACK, 1},
    {"read_device_gone", "reply", {{Op::Read, 1, FaultKind::Error, ENODEV}}, SEND, READ_FAILED,
     blackbox::status_of(NO_DEVICE), "usbhid", GIVEN_BACK, 1},
    {"read_and_reattach", "reply", {{Op::Read, 0, FaultKind::Status, EPIPE}, {Op::Attach, 0, FaultKind::Error, EIO}},
     SEND, READ_FAILED + reattach_failed(OTHER), blackbox::status_of(PIPE), "", GIVEN_BACK},
    // Handing back: a failed release is not reported by itself, but the
    // interface is still claimed, so the re-attach fails.
    {"release", "reply", {{Op::Release, 0, FaultKind::Error, EIO}}, SEND, reattach_failed(BUSY),
     blackbox::status_of(BUSY), "", GIVEN_BACK, 3},
    {"attach_io_error", "reply", {{Op::Attach, 0, FaultKind::Error, EIO}}, SEND, reattach_failed(OTHER),
     blackbox::status_of(OTHER), "", GIVEN_BACK, 3},
    {"attach_device_gone", "reply", {{Op::Attach, 0, FaultKind::Error, ENODEV}}, SEND, reattach_failed(NO_DEVICE),
     blackbox::status_of(NO_DEVICE), "", GIVEN_BACK, 3},
    {"attach_no_driver_matches", "unbound", {}, SEND, reattach_failed(NOT_FOUND), blackbox::status_of(NOT_FOUND), "",
     {"getdriver", "claim", "release", "connect"}, 1},
    // No device to send to.
    {"no_device", "none", {}, SEND, "Device not found: vid_0acd:pid_0520\n", blackbox::status_of(NO_DEVICE), "", {}},
    {"selector_matches_nothing", "one", {}, {"-dvid_0ACD", "-creview_all"}, "Device not found: vid_0ACD\n",
     blackbox::status_of(NO_DEVICE), "usbhid", {}},
    {"ids_match_nothing", "one", {}, {"-px", "-creview_all"}, "Device not found: vid_0acd:pid_ffffffff\n",
     blackbox::status_of(NO_DEVICE), "usbhid", {}},
    {"empty_selector", "one", {}, {"-d", "-creview_all"}, "", 255, "usbhid", {}},
    // Hubs and disks are never taken: matching only them is no device.
    {"selector_matches_only_a_hub", "hub_disk_reader", {}, {"-dbus_1:device_1", "-creview_all"},
     "Device not found: bus_1:device_1\n", blackbox::status_of(NO_DEVICE), "hub", {}},
    {"selector_matches_only_a_disk", "hub_disk_reader", {}, {"-dvid_0781", "-creview_all"},
     "Device not found: vid_0781\n", blackbox::status_of(NO_DEVICE), "hub", {}},
    // No interface 0 to claim: nothing was detached or sent, so nothing is
    // re-attached and nothing is said.
    {"no_interface_0", "no_interface_0", {}, SEND, "", blackbox::status_of(NOT_FOUND), "usbhid", {"getdriver", "claim"}},
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, ReportedAndDriverLeftBound)
{
    const FaultCase &c = GetParam();
    model::Scenario s = model::scenario(c.scenario);
    for (const Fault &f : c.faults)
        s = model::with_fault(s, f);
    model::UmockdevBus bus(s);
    blackbox::RunOptions opt;
    opt.args = c.args;
    opt.interpose_fail = c.interpose;
    opt.interpose_code = c.interpose_code;

    blackbox::run_and_expect_end(bus, opt, s, c.status, c.err, c.reads_printed);
    if (!s.devices.empty()) {
        const model::Trace t = bus.trace();
        EXPECT_EQ(t.interface_events(), c.events) << blackbox::describe(t);
        EXPECT_EQ(bus.driver_now(), c.driver_after);
        EXPECT_TRUE(bus.unknown_requests().empty());
        // Nothing is written unless the interface was claimed (a claim
        // that held is released afterwards), nor read after a failed write.
        const auto has = [&](const char *e) { return std::find(c.events.begin(), c.events.end(), e) != c.events.end(); };
        if (!has("claim") || !has("release")) {
            EXPECT_TRUE(t.set_reports().empty()) << blackbox::describe(t);
        }
        // A device that is never asked about its driver is never opened
        // either, unless opening it is what fails.
        const bool open_fails =
            std::any_of(c.faults.begin(), c.faults.end(), [](const Fault &f) { return f.op == Op::Open; });
        if (c.events.empty() && !open_fails) {
            EXPECT_EQ(t.first(model::EventKind::Open), nullptr) << blackbox::describe(t);
        }
        // The others on the bus are left alone.
        for (std::size_t i = 1; i < s.devices.size(); ++i) {
            EXPECT_EQ(bus.trace(i).first(model::EventKind::Open), nullptr) << "device " << i << " was opened";
            EXPECT_EQ(bus.driver_now(i), s.devices[i].bound ? s.devices[i].driver : "") << "device " << i;
        }
        if (c.err.rfind(WRITE_FAILED, 0) == 0) {
            EXPECT_EQ(t.first(model::EventKind::Control, model::HID_GET_REPORT), nullptr);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Matrix, Faults, ::testing::ValuesIn(fault_cases), blackbox::RowName());

}  // namespace
