// SPDX-License-Identifier: MIT
// The simulated reader, as plain data: which devices are on the bus, what
// each one answers, and where an operation goes wrong. Nothing here knows how
// the device is served (an LD_PRELOAD testbed, or a virtual machine behind a
// USB redirector); the serving layers translate their own requests into the
// calls of DeviceModel and their own answers out of its results.
//
// Errors are written the way the Linux kernel gives them to usbfs users:
// positive errno values for a failing call, and negative ones for a URB's
// completion status.
#ifndef QUODLIN_SIM_MODEL_SCENARIO_H
#define QUODLIN_SIM_MODEL_SCENARIO_H

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <libusb.h>

#include "trace.h"

namespace model {

// The operations a scenario can make go wrong, in the order the tool meets
// them. Write and Read count transfers of that direction from 0.
enum class Op : std::uint8_t {
    Open,         // opening the device node
    DriverQuery,  // USBDEVFS_GETDRIVER for interface 0
    Detach,       // USBDEVFS_IOCTL / DISCONNECT
    Claim,        // USBDEVFS_CLAIMINTERFACE
    Write,        // one SET_REPORT control transfer
    Read,         // one GET_REPORT control transfer
    Release,      // USBDEVFS_RELEASEINTERFACE
    Attach,       // USBDEVFS_IOCTL / CONNECT
    HidrawOpen,   // opening interface 0's hidraw node: ENOENT for a node
                  // that udev knows but /dev lacks, EACCES for one the
                  // user may not open (its mode in `mode`)
};

const char *op_name(Op op);

enum class FaultKind : std::uint8_t {
    Error,   // the call itself fails with errno `error` (a transfer: at submit)
    Status,  // a transfer is accepted, then completes with status -`error`
    Never,   // a transfer is accepted and never completes, not even when
             // cancelled: a device (or controller) that has hung
    Silent,  // a transfer is accepted and never answered; a discard completes
             // it with -ENOENT, as the kernel does: a reader that has
             // stopped answering
    Late,    // a transfer gets its normal answer `delay_ms` after the submit;
             // a discard before then completes it with -ENOENT: a slow reader
    Hold,    // the answer waits until the serving layer is told to let it go,
             // and is then the normal one
    Unplug,  // the device goes away at this operation: it and everything
             // after it fail with ENODEV, and its hidraw node disappears
};

struct Fault {
    Op op;
    int nth = 0;  // which occurrence of op, from 0; -1 for every one
    FaultKind kind = FaultKind::Error;
    int error = EIO;  // ENOENT for Open means "the node is missing"
    int delay_ms = 0;  // Late: how long the answer takes
    // HidrawOpen with EACCES: the node's permission bits, none by default;
    // 0222 (write-only) and 0444 (read-only) refuse a reader and writer too.
    unsigned mode = 0;
    // Status: the device was unplugged while the transfer was on the bus,
    // so everything after it fails as after an Unplug.
    bool unplugs = false;
    // Hold of a transfer over usbfs: the submit is accepted at once and only
    // the answer waits, as the kernel queues a URB its reader has not
    // answered yet. Otherwise the call itself waits: the submit, where a
    // stop must meet a transfer as it is answered.
    bool accepted = false;
};

// One answer to GET_REPORT. Fewer than 8 bytes make a short read.
struct Report {
    Bytes bytes;
};

// The report that ends a reply: 15 and seven zeros.
Report end_of_reply();

struct Device {
    std::uint16_t vid = 0x0acd;
    std::uint16_t pid = 0x0520;
    int bus = 1;
    int address = 1;
    // What its descriptors say (descriptors.h builds them from these). The
    // reader declares its class per interface, and interface 0 is HID; a
    // hub is bDeviceClass LIBUSB_CLASS_HUB, a mass-storage device an
    // interface of LIBUSB_CLASS_MASS_STORAGE.
    std::uint8_t device_class = LIBUSB_CLASS_PER_INTERFACE;
    std::uint8_t interface_class = LIBUSB_CLASS_HID;
    // The number of its one interface: anything but 0 makes a device with
    // no interface 0, whose calls for it fail as the kernel fails them.
    std::uint8_t interface_number = 0;
    std::uint8_t max_packet_size0 = 64;
    std::uint16_t bcd_device = 0x0100;
    std::string manufacturer = "quodlin test bench";
    std::string product = "Simulated reader";
    std::string serial;  // "" for none
    // Its HID report descriptor, when it is not the reader's own (empty):
    // for a listing of what a device says it is. An exchange through a
    // kernel's driver keeps to the reader's own.
    Bytes hid_report_descriptor;
    // Where it is plugged: the ports from its bus's root hub down, as the
    // kernel names it (BUS-P.P...); a hub on the way is a device of the
    // scenario too. Empty: a port of its own behind a host controller of its
    // own, as every device had before scenarios chose ports.
    std::vector<std::uint8_t> ports;
    // The root hub of its bus itself (the kernel's usbBUS): on no port.
    bool root_hub = false;
    // The kernel driver that matches interface 0, or "" when none does.
    std::string driver = "usbhid";
    // Whether that driver holds interface 0 when the scenario starts. A bound
    // driver also gives interface 0 a hidraw node.
    bool bound = true;
    // Answers to the GET_REPORTs after each command, in order: every
    // SET_REPORT starts the reply again. Past the end the device stalls,
    // unless it is endless.
    std::vector<Report> replies = {{{0x15, 0, 0, 0, 0, 0, 0, 0}}};
    // Past the scripted replies, keep answering filler_report(n): the
    // end-of-reply report never comes.
    bool endless = false;
    std::vector<Fault> faults;
};

struct Scenario {
    std::string name;
    std::string what;             // one line for people reading a failure
    std::vector<Device> devices;  // in the order libusb lists them
};

// The report an endless device gives for read number n: never the
// end-of-reply report, and different from its neighbours.
Report filler_report(int n);

// The named scenarios both test depths serve.
const std::vector<Scenario> &scenarios();
// The scenario of that name; throws std::out_of_range for an unknown one.
const Scenario &scenario(std::string_view name);

// Convenience for building a scenario that differs from a named one.
Scenario with_fault(Scenario s, Fault f, std::size_t device = 0);

// The scenarios a serving layer takes by name, changed on the first device
// (the guest depth's and the demo's way of naming what to serve):
//   NAME[+stall-write:N][+stall-read:N][+silent-read:N][+pid:XXXX][+delay:MS]
// where silent-read leaves GET_REPORT number N unanswered until it is
// cancelled, and delay holds every answer to the tool for MS milliseconds.
// NAME hostile:SEED is the hostile reader of that seed (hostile.h).
//   ...[+replug][+replug-after:MS]
// where replug serves each device twice: once the guest is done with it, it
// is plugged in again on the same port, the same reader with its trace going
// on, and only the second time does the next scenario come; replug-after
// does the same, the device staying away MS milliseconds first.
struct ServedScenario {
    Scenario scenario;
    int delay_ms = 0;
    int plugs = 1;            // how many times each device is plugged in
    int replug_after_ms = 0;  // how long it stays unplugged before it comes back
};

// Throws std::out_of_range for an unknown scenario (with the names there
// are in its message) and std::invalid_argument for a bad change.
ServedScenario parse_served(const std::string &text);

// A device's port path as the kernel names it ("1-2.4"; "usb1" for a root
// hub), for a device with chosen ports; "" for one without.
std::string port_path(const Device &d);

// The names of scenarios(), separated by spaces.
std::string scenario_names();

}  // namespace model

#endif
