// SPDX-License-Identifier: MIT
#include "scenario.h"

#include "hostile.h"

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace model {

namespace {

// Holds the table of named scenarios and turns a text such as a name with changes into the
// scenario to serve. Small builders make the devices, each starting from a plain reader and
// overriding what differs, and build_scenarios() collects them once. scenario() hands out
// references into that constant table, so parse_served() works on a copy, or on a scenario made
// from a hostile seed, and applies the changes to it from left to right.
Device reader(int bus, int address)
{
    Device d;
    d.bus = bus;
    d.address = address;
    return d;
}

// Only the ids change: the driver, replies and classes stay those of a reader unless the caller
// sets them as well.
Device other(std::uint16_t vid, std::uint16_t pid, int bus, int address)
{
    Device d = reader(bus, address);
    d.vid = vid;
    d.pid = pid;
    return d;
}

// ports is the path from the bus down, one number for each hop: {2, 4} on bus 1 is the device at
// 1-2.4.
Device reader_on(int bus, int address, std::vector<std::uint8_t> ports, std::string serial)
{
    Device d = reader(bus, address);
    d.ports = std::move(ports);
    d.serial = std::move(serial);
    return d;
}

// Both the device class and the interface class are set, so that the device reads as a hub from
// either one.
Device hub_on(int bus, int address, std::vector<std::uint8_t> ports)
{
    Device hub = other(0x05e3, 0x0608, bus, address);
    hub.ports = std::move(ports);
    hub.device_class = LIBUSB_CLASS_HUB;
    hub.interface_class = LIBUSB_CLASS_HUB;
    hub.driver = "hub";
    hub.manufacturer = "GenesysLogic";
    hub.product = "USB2.0 Hub";
    return hub;
}

std::vector<Scenario> build_scenarios()
{
    std::vector<Scenario> all;

    // The only entry without devices; parse_served() refuses it because there would be nothing to
    // serve.
    all.push_back({"none", "no device on the bus", {}});

    // Sets no replies, so this scenario rests on what a new Device answers by default.
    all.push_back({"one", "one reader, usbhid bound, answers the end-of-reply report at once", {reader(3, 9)}});

    {
        Device d = reader(3, 9);
        d.replies = {{{0x06, 0x02, 0x01, 0x02, 0x41, 0x42, 0x03, 0x47}},
                     {{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}},
                     end_of_reply()};
        all.push_back({"reply", "one reader answering two reports and the end-of-reply report", {d}});
    }

    {
        Device d = reader(3, 9);
        // Both fields matter: clearing bound alone gives the case below, where a driver can still
        // bind on request.
        d.driver = "";
        d.bound = false;
        all.push_back({"unbound", "one reader with no kernel driver for it", {d}});
    }

    {
        Device d = reader(3, 9);
        d.bound = false;
        all.push_back({"unbound_loadable", "one reader whose driver is not bound but binds on request", {d}});
    }

    // The readers are listed out of order by bus and by address, so being first in the list
    // differs from having the lowest number.
    all.push_back({"three_same",
                   "three readers with the same ids",
                   {reader(2, 7), reader(1, 4), reader(5, 3)}});

    // The name of the second reader is a prefix of the first one's, so a match on part of the name
    // would take the wrong reader.
    all.push_back({"substring",
                   "bus_1:device_12 listed before bus_1:device_1",
                   {reader(1, 12), reader(1, 1), reader(3, 1)}});

    // The readers are second and sixth of the seven devices, so neither the first nor the last
    // device is one.
    all.push_back({"mixed",
                   "readers among other products and vendors",
                   {other(0x1d6b, 0x0002, 1, 1), reader(1, 2), other(0x0acd, 0x0521, 1, 3),
                    other(0x1234, 0x0520, 2, 4), other(0x0acd, 0x3000, 30, 5), reader(31, 6),
                    other(0x0000, 0x0520, 4, 8)}});

    {
        // What a selector must never take: a hub, whose interface 0 holds
        // the bus, and a disk; with a reader after them.
        Device hub = other(0x1d6b, 0x0002, 1, 1);
        hub.device_class = LIBUSB_CLASS_HUB;
        hub.interface_class = LIBUSB_CLASS_HUB;
        hub.driver = "hub";
        Device disk = other(0x0781, 0x5567, 2, 3);
        disk.interface_class = LIBUSB_CLASS_MASS_STORAGE;
        disk.driver = "usb-storage";
        all.push_back({"hub_disk_reader",
                       "a hub at 1-1 and a disk at 2-3, then a reader at 2-31",
                       {hub, disk, reader(2, 31)}});
    }

    {
        Device d = reader(3, 9);
        d.interface_number = 1;
        all.push_back({"no_interface_0", "a reader whose one interface is interface 1", {d}});
    }

    {
        Device d = reader(3, 9);
        // The first report starts with 0x15 but has a nonzero last byte, the second has 0x15 one
        // place late. Only the third ends the reply.
        d.replies = {{{0x15, 0, 0, 0, 0, 0, 0, 0x01}}, {{0x00, 0x15, 0, 0, 0, 0, 0, 0}}, end_of_reply()};
        all.push_back({"near_miss", "reports that look like the end-of-reply report but are not", {d}});
    }

    {
        Device d = reader(3, 9);
        // 0x15 alone counts as the end because the missing bytes are taken as zeros; the
        // three-byte report before it is ordinary data.
        d.replies = {{{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x11, 0x22}}, {{0x01, 0x02, 0x03}}, {{0x15}}};
        all.push_back({"short_read", "a full report, then short ones; the last short one is 15 alone", {d}});
    }

    {
        Device d = reader(3, 9);
        // With no scripted replies, there is nothing to read before the endless part.
        d.replies = {};
        d.endless = true;
        all.push_back({"endless", "a reader that never sends the end-of-reply report", {d}});
    }

    {
        // Readers told apart by where they are plugged and by their serial
        // numbers, in the order libusb lists them: by bus, then by port
        // path from the last; the hub 1-2 and the root hub of bus 1 too.
        Device root = other(0x1d6b, 0x0002, 1, 1);
        // Makes port_path() return usb1 for this device instead of a path of port numbers.
        root.root_hub = true;
        root.device_class = LIBUSB_CLASS_HUB;
        root.interface_class = LIBUSB_CLASS_HUB;
        root.driver = "hub";
        root.manufacturer = "Linux 6.1.0 xhci-hcd";
        root.product = "xHCI Host Controller";
        all.push_back({"ports",
                       "readers at 2-1 (no serial), 1-3 (QL-0002) and 1-2.4 (QL-0001) behind the hub 1-2",
                       {reader_on(2, 5, {1}, ""), reader_on(1, 7, {3}, "QL-0002"), reader_on(1, 9, {2, 4}, "QL-0001"),
                        hub_on(1, 2, {2}), root}});
    }

    {
        // Strings a listing must write so that they still split on spaces
        // and can be given back as they are written.
        Device odd = reader_on(1, 4, {2}, "a b\"c'\\d-\xc3\xa9\x7f");
        odd.manufacturer = "ACME \"Labs\"";
        odd.product = "R\\2 caf\xc3\xa9";
        Device dash = reader_on(1, 3, {1}, "-");
        dash.manufacturer = "";
        dash.product = "-";
        all.push_back({"strings",
                       "a reader whose serial number holds spaces, quotes, a backslash, - and bytes above 0x7e, "
                       "after one whose serial number is -",
                       {odd, dash}});
    }

    {
        // What --descriptor shows: the reader's own report descriptor, and
        // a vendor page device's with Feature reports of several IDs and
        // an Input and an Output report sharing one, beside it.
        Device features = reader_on(1, 5, {2}, "QL-F2");
        features.hid_report_descriptor = {
            0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x85, 0x01, 0x95,
            0x03, 0x09, 0x02, 0xb1, 0x02, 0x85, 0x02, 0x95, 0x08, 0x09, 0x03, 0xb1, 0x02, 0x85, 0x03, 0x96, 0x00,
            0x01, 0x09, 0x04, 0xb2, 0x02, 0x01, 0x85, 0x04, 0x75, 0x01, 0x95, 0x04, 0x09, 0x05, 0xb1, 0x02, 0xb1,
            0x03, 0x85, 0x05, 0x75, 0x08, 0x95, 0x02, 0x09, 0x06, 0x81, 0x02, 0x09, 0x07, 0x91, 0x82, 0xc0};
        all.push_back({"report_descriptors",
                       "the reader at 1-3 (QL-0003), then at 1-2 (QL-F2) one whose report descriptor has Feature "
                       "reports 1 to 4 and Input and Output reports 5",
                       {reader_on(1, 3, {3}, "QL-0003"), features}});
    }

    {
        // For the guest: one reader on a port of the controller, one behind
        // a hub QEMU makes at port 9, which no scenario serves. Each answers
        // several exchanges, one report each.
        Device near = reader_on(1, 2, {5}, "QL-A5");
        // assign() replaces the default replies, leaving exactly six end reports, each a complete
        // reply of its own.
        near.replies.assign(6, end_of_reply());
        Device far = reader_on(1, 3, {9, 3}, "QL-B93");
        far.replies = near.replies;
        all.push_back({"hubbed", "a reader at port 5 (QL-A5) and one behind a hub, at port 9.3 (QL-B93)", {near, far}});
    }

    return all;
}

}  // namespace

// The root hub is tested first because its name doesn't depend on ports. Any other device without
// ports has no known path and gives an empty string. Bus 1 with ports {2, 4} gives 1-2.4.
std::string port_path(const Device &d)
{
    if (d.root_hub)
        return "usb" + std::to_string(d.bus);
    if (d.ports.empty())
        return "";
    std::string path = std::to_string(d.bus);
    // A dash goes before the first port and dots before the rest. to_string() is needed because a
    // uint8_t appended directly would become a character, not digits.
    for (std::size_t i = 0; i < d.ports.size(); ++i)
        path += (i == 0 ? "-" : ".") + std::to_string(d.ports[i]);
    return path;
}

// with_fault() puts these names into scenario names, so changing one changes those too.
const char *op_name(Op op)
{
    switch (op) {
    case Op::Open: return "open";
    case Op::DriverQuery: return "driver query";
    case Op::Detach: return "detach";
    case Op::Claim: return "claim";
    case Op::Write: return "write";
    case Op::Read: return "read";
    case Op::Release: return "release";
    case Op::Attach: return "attach";
    case Op::HidrawOpen: return "hidraw open";
    }
    return "?";
}

Report end_of_reply() { return {{0x15, 0, 0, 0, 0, 0, 0, 0}}; }

// Carries the low 16 bits of n in both byte orders, so neighbouring reports differ and the series
// repeats after 65536. For n = 0x0102 the bytes are 06 01 02 5a a5 02 01 01. The first byte is
// never 0x15, so no filler can end a reply.
Report filler_report(int n)
{
    const auto lo = static_cast<std::uint8_t>(n & 0xff);
    const auto hi = static_cast<std::uint8_t>((n >> 8) & 0xff);
    return {{0x06, hi, lo, 0x5a, 0xa5, lo, hi, 0x01}};
}

const std::vector<Scenario> &scenarios()
{
    // Built on the first call and kept until the program exits, so references into it stay valid
    // between calls.
    static const std::vector<Scenario> all = build_scenarios();
    return all;
}

// The name must match exactly. The error for an unknown name lists the ones that exist.
const Scenario &scenario(std::string_view name)
{
    for (const Scenario &s : scenarios())
        if (s.name == name)
            return s;
    throw std::out_of_range("no scenario named " + std::string(name) + "; there are: " + scenario_names());
}

std::string scenario_names()
{
    std::string names;
    for (const Scenario &s : scenarios())
        names += (names.empty() ? "" : " ") + s.name;
    return names;
}

// Takes the scenario by value, so the caller's own is untouched unless it is moved in. The new
// name records only the operation: a read fault on reply gives reply+read, whichever read it hits.
// A device index out of range throws.
Scenario with_fault(Scenario s, Fault f, std::size_t device)
{
    s.devices.at(device).faults.push_back(f);
    s.name += std::string("+") + op_name(f.op);
    return s;
}

// The text is a base, then changes of the form key or key:value, each after a plus sign. In
// reply+stall-read:1+delay:50 the base is reply, read 1 gets an EPIPE status and delay_ms becomes
// 50.
ServedScenario parse_served(const std::string &text)
{
    // Without a plus sign this is npos, which makes the base the whole text and skips the loop.
    std::size_t plus = text.find('+');
    const std::string base = text.substr(0, plus);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    const bool seeded = base.rfind("hostile:", 0) == 0;
    // Number base 0 lets the seed be decimal, or hex with 0x; a leading 0 means octal. Only the
    // scenario of the Hostile is kept, not its command or selectors.
    ServedScenario served{seeded ? hostile(std::stoull(base.substr(8), nullptr, 0)).scenario : scenario(base), 0};
    Scenario &s = served.scenario;
    // Must come before the loop, since the pid change indexes devices[0] directly.
    if (s.devices.empty())
        throw std::invalid_argument("scenario " + s.name + " has no device to serve");
    while (plus != std::string::npos) {
        const std::size_t next = text.find('+', plus + 1);
        // The length leaves out both plus signs: with them at 5 and 18 it is 12, the length of
        // stall-read:1. For the last change npos takes the rest. An empty change, as from a
        // trailing plus, ends in the error below.
        const std::string mod = text.substr(plus + 1, next == std::string::npos ? next : next - plus - 1);
        const std::size_t colon = mod.find(':');
        const std::string key = mod.substr(0, colon);
        const std::string val = colon == std::string::npos ? "" : mod.substr(colon + 1);
        if (key == "stall-write" || key == "stall-read") {
            const Op op = key == "stall-write" ? Op::Write : Op::Read;
            // s refers to served.scenario, so moving it through with_fault() and assigning it back
            // updates the result in place.
            s = with_fault(std::move(s), {op, std::stoi(val), FaultKind::Status, EPIPE});
        } else if (key == "silent-read") {
            s = with_fault(std::move(s), {Op::Read, std::stoi(val), FaultKind::Silent, 0});
        } else if (key == "pid") {
            // Read as hex with or without 0x; the cast keeps the low 16 bits.
            s.devices[0].pid = static_cast<std::uint16_t>(std::stoul(val, nullptr, 16));
        } else if (key == "delay") {
            // Changes the serving only, not the scenario, so the scenario's name doesn't show it.
            served.delay_ms = std::stoi(val);
        } else if (key == "replug" && val.empty()) {
            // Takes no value: replug:5 fails this test and is reported as an unknown change.
            served.plugs = 2;
        } else if (key == "replug-after") {
            served.plugs = 2;
            served.replug_after_ms = std::stoi(val);
        } else {
            throw std::invalid_argument("unknown change '" + mod + "' in " + text);
        }
        plus = next;
    }
    return served;
}

}  // namespace model
