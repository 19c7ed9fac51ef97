// SPDX-License-Identifier: MIT
#include "hostile.h"

#include <array>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <utility>

#include "spaced_hex.h"

namespace model {

// Turns a 64-bit seed into a complete hostile-reader scenario, with the arguments that select the
// target and a description in words. One generator runs through build() and then pick_criteria(),
// so each draw depends on how many came before it: adding, dropping or moving a draw changes what
// existing seeds produce from that point on. build() first decides the plan in the Hostile fields,
// then translates it into replies and faults on the target device, and the two must agree. The
// Hostile methods and describe() only read the finished plan and draw nothing.
std::uint64_t SplitMix64::next()
{
    // The state itself only steps by an odd constant, so it passes through all 2^64 values before
    // repeating; the mixing below works on the copy z. Unsigned wraparound is part of the
    // arithmetic.
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The zero case returns before next(), so it also leaves the sequence where it was.
std::uint64_t SplitMix64::below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }

// hi must not be less than lo, since the difference is converted to unsigned. in(2, 9) is 2 +
// below(8), so 2 to 9. A range of one value still uses up a draw.
int SplitMix64::in(int lo, int hi)
{
    return lo + static_cast<int>(below(static_cast<std::uint64_t>(hi - lo) + 1));
}

// below(100) gives 0 to 99, so p = 0 is never true and p = 100 is true every time; either way one
// draw is spent.
bool SplitMix64::percent(int p) { return below(100) < static_cast<std::uint64_t>(p); }

const char *fate_name(Fate f)
{
    switch (f) {
    case Fate::Answer: return "answered";
    case Fate::Stall: return "stalled";
    case Fate::Gone: return "unplugged";
    case Fate::Silent: return "never answered";
    }
    // Reached only by a value that is none of the enumerators.
    return "?";
}

const char *ending_name(Ending e)
{
    switch (e) {
    case Ending::EndOfReply: return "end-of-reply report";
    case Ending::Stall: return "stall";
    case Ending::Gone: return "unplugged";
    case Ending::Silent: return "silent";
    case Ending::Endless: return "endless";
    }
    return "?";
}

namespace {

constexpr std::uint8_t NAK = 0x15;

// Whether a report, zero-filled to 8 bytes, is the end-of-reply report.
bool ends_reply(const Bytes &r)
{
    // The empty test comes first because r[0] needs a byte; a report of no bytes does not end the
    // reply.
    if (r.empty() || r[0] != NAK)
        return false;
    // Bytes that a short report lacks count as zeros, so 0x15 alone ends the reply just as the
    // full 8 bytes do.
    for (std::size_t i = 1; i < r.size(); ++i)
        if (r[i] != 0)
            return false;
    return true;
}

// A report that does not end the reply, of 0..8 bytes: plain bytes, or
// ones that only look like the end.
Bytes some_report(SplitMix64 &rng)
{
    const std::size_t len = rng.percent(50) ? 8 : static_cast<std::size_t>(rng.in(0, 7));
    Bytes r(len, 0);
    // Out of ten kinds, 0 to 4 are random bytes, 5 to 7 a near miss, 8 a single 0x15 somewhere and
    // 9 all zeros. A report too short for its kind falls to a later branch: kind 6 with one byte
    // becomes 0x15 alone, which the check at the end then turns into 0x16.
    const int kind = rng.in(0, 9);
    if (kind < 5) {
        for (std::uint8_t &b : r)
            b = static_cast<std::uint8_t>(rng.next());
    } else if (kind < 8 && len >= 2) {
        // 15, then zeros but for one byte.
        r[0] = NAK;
        // The value is at least 1 and the index is past the first byte, so this can't be the end
        // report. C++17 evaluates the right side of an assignment first, so the value is drawn
        // before the index.
        r[static_cast<std::size_t>(rng.in(1, static_cast<int>(len) - 1))] = static_cast<std::uint8_t>(rng.in(1, 255));
    } else if (kind < 9 && len >= 1) {
        // Index 0 makes a real end-of-reply report, which the check below repairs.
        r[static_cast<std::size_t>(rng.in(0, static_cast<int>(len) - 1))] = NAK;
    }
    // All zeros is left as it is: a report of nothing, or a blank one.
    if (ends_reply(r)) {
        // With two bytes or more the leading 0x15 stays and a last byte of 1 spoils the match; a
        // single byte has to change itself.
        if (r.size() >= 2)
            r.back() = 0x01;
        else
            r[0] = NAK + 1;
    }
    return r;
}

// The end-of-reply report, whole or short.
Bytes end_report(SplitMix64 &rng)
{
    // The short form has at least one byte, because the marker is written to r[0].
    const std::size_t len = rng.percent(70) ? 8 : static_cast<std::size_t>(rng.in(1, 7));
    Bytes r(len, 0);
    r[0] = NAK;
    return r;
}

// When slow is false the && stops before percent(), so no numbers are drawn.
int some_delay(SplitMix64 &rng, bool slow) { return slow && rng.percent(50) ? rng.in(1, 200) : 0; }

// A reply that gets nowhere near the target: never read, there to differ.
Device bystander(SplitMix64 &rng, int bus, int address)
{
    Device d;
    d.bus = bus;
    d.address = address;
    // The script is built from nothing, so replies that a new Device already holds must go first.
    d.replies.clear();
    for (int i = rng.in(0, 2); i > 0; --i)
        d.replies.push_back({some_report(rng)});
    d.replies.push_back(end_of_reply());
    return d;
}

// gone_status is zero or a negative errno, while the fault takes the positive number, hence the
// minus sign. nth is the number of the write or read at which the reader disappears.
void add_gone(Device &d, const Hostile &h, Op op, int nth)
{
    // Unplugged at the submit, or while the URB was on the bus.
    if (h.gone_status != 0)
        d.faults.push_back({op, nth, FaultKind::Status, -h.gone_status, 0, 0, true});
    else
        d.faults.push_back({op, nth, FaultKind::Unplug, ENODEV});
    // Nothing answers once the reader is gone.
    d.faults.push_back({Op::Release, -1, FaultKind::Error, ENODEV});
    d.faults.push_back({Op::Attach, -1, FaultKind::Error, ENODEV});
}

// A delay's index is the number of its transfer, and upto keeps delays off the transfers from
// there on. Delays {0, 40, 120} with upto 2 give one fault: transfer 1 late by 40 ms. An upto
// beyond the vector's end is allowed.
void add_delays(Device &d, Op op, const std::vector<int> &delays, std::size_t upto)
{
    for (std::size_t i = 0; i < delays.size() && i < upto; ++i)
        if (delays[i] > 0)
            d.faults.push_back({op, static_cast<int>(i), FaultKind::Late, 0, delays[i]});
}

}  // namespace

std::string Hostile::name(std::size_t i) const
{
    // at() throws std::out_of_range for an index with no reader.
    const Device &d = scenario.devices.at(i);
    std::array<char, 96> buf{};
    // The ids are padded to four hex digits, but bus and address are plain decimal, as in
    // bus_3:device_9.
    std::snprintf(buf.data(), buf.size(), "vid_%04x:pid_%04x:bus_%d:device_%d", d.vid, d.pid, d.bus, d.address);
    return buf.data();
}

std::vector<std::string> Hostile::args(const std::string &port) const
{
    // Each option and its value form one element, so a serial number with a space remains a single
    // argument.
    std::vector<std::string> a;
    if (by_name)
        a.push_back("-d" + name(target));
    if (by_port)
        a.push_back("--port=" + port);
    if (by_serial)
        a.push_back("--serial=" + scenario.devices.at(target).serial);
    a.push_back("-h" + spaced_hex(command));
    return a;
}

// These are the cases in which the reader itself never brings the exchange to an end. When a write
// fails, ending keeps its default, so it can't make this true by accident.
bool Hostile::needs_stop() const
{
    return write_fate == Fate::Silent || ending == Ending::Silent || ending == Ending::Endless;
}

namespace {

// Everything but the serial numbers and how the target is picked beyond its
// name, which come after it from the same numbers, so that a seed keeps the
// readers it had before readers had serial numbers.
Hostile build(std::uint64_t seed, SplitMix64 &rng)
{
    Hostile h;
    h.seed = seed;

    // Readers with the same ids, each at its own bus and address, single
    // digits so that no name is a prefix of another.
    const int readers = rng.percent(70) ? 1 : rng.percent(65) ? 2 : 3;
    std::vector<std::pair<int, int>> places;
    // Draws again until the place is new. There are 72 places for at most 3 readers, so the loop
    // soon ends, but the number of draws varies with the seed.
    while (static_cast<int>(places.size()) < readers) {
        // Braces fix the order of evaluation, left to right: bus first, then address. Function
        // arguments would not promise that.
        const std::pair<int, int> p{rng.in(1, 9), rng.in(2, 9)};
        bool taken = false;
        for (const auto &q : places)
            taken = taken || q == p;
        if (!taken)
            places.push_back(p);
    }
    h.target = static_cast<std::size_t>(rng.below(static_cast<std::uint64_t>(readers)));
    // The default ids lead to the first reader listed, so a target further down has to be named.
    // The percent() draw is made only when the target is reader 0.
    h.by_name = h.target != 0 || rng.percent(40);

    const int drv = rng.in(0, 99);
    h.driver = drv < 70 ? Driver::Bound : drv < 85 ? Driver::Loadable : Driver::None;

    // At least one byte, so there is at least one chunk to write; the longer commands need two or
    // three.
    h.command.resize(static_cast<std::size_t>(rng.percent(60) ? rng.in(1, 8) : rng.in(9, 24)));
    for (std::uint8_t &b : h.command)
        b = static_cast<std::uint8_t>(rng.next());
    // Rounds up to chunks of 8 bytes: 8 bytes give 1, 9 give 2 and 24 give 3.
    const int chunks = static_cast<int>((h.command.size() + 7) / 8);

    const bool slow = rng.percent(35);
    for (int i = 0; i < chunks; ++i)
        h.write_delay_ms.push_back(some_delay(rng, slow));

    // This and the next two choices are drawn even if the scenario ends up not using them, so the
    // draws that follow don't depend on their use.
    const int gone = rng.in(0, 2);
    h.gone_status = gone == 0 ? 0 : gone == 1 ? -ENODEV : -ESHUTDOWN;
    h.stop_signal = std::array<int, 3>{SIGINT, SIGTERM, SIGHUP}[rng.below(3)];
    h.stall_by_fault = rng.percent(50);

    // A failing write leaves reports and read_delay_ms empty, as no reply is planned after it.
    if (rng.percent(12)) {
        h.write_fails_at = rng.in(0, chunks - 1);
        const int f = rng.in(0, 99);
        h.write_fate = f < 45 ? Fate::Stall : f < 80 ? Fate::Gone : Fate::Silent;
    } else {
        const int n = rng.in(0, 10);
        for (int i = 0; i < n; ++i)
            h.reports.push_back(some_report(rng));
        const int e = rng.in(0, 99);
        h.ending = e < 55   ? Ending::EndOfReply
                   : e < 67 ? Ending::Stall
                   : e < 77 ? Ending::Gone
                   : e < 87 ? Ending::Silent
                            : Ending::Endless;
        // The end report is an ordinary entry of the list, so it gets a read number and a delay
        // like the others.
        if (h.ending == Ending::EndOfReply)
            h.reports.push_back(end_report(rng));
        // One entry more than there are reports: the extra one belongs to the read after the last,
        // and is used when the stall comes from the end of the script.
        for (std::size_t i = 0; i <= h.reports.size(); ++i)
            h.read_delay_ms.push_back(some_delay(rng, slow));
        if (h.ending == Ending::Endless)
            h.stop_after_lines = rng.in(1, static_cast<int>(h.reports.size()) + 6);
    }

    // The readers as the model serves them.
    h.scenario.name = "hostile";
    h.scenario.what = "hostile reader, seed " + std::to_string(seed);
    for (int i = 0; i < readers; ++i)
        h.scenario.devices.push_back(bystander(rng, places[static_cast<std::size_t>(i)].first,
                                               places[static_cast<std::size_t>(i)].second));
    // The reference is taken only after the last push_back, which could have moved the devices.
    // The target was made by bystander() too, so its replies are replaced below.
    Device &d = h.scenario.devices[h.target];
    // Loadable differs from Bound only in the bound flag; None has no driver name at all.
    d.driver = h.driver == Driver::None ? "" : "usbhid";
    d.bound = h.driver == Driver::Bound;
    d.replies.clear();
    for (const Bytes &r : h.reports)
        d.replies.push_back({r});
    if (h.write_fails_at >= 0) {
        const auto at = static_cast<std::size_t>(h.write_fails_at);
        // Only the writes before the failing one get delays; the failing one gets its own fault
        // instead.
        add_delays(d, Op::Write, h.write_delay_ms, at);
        if (h.write_fate == Fate::Stall)
            d.faults.push_back({Op::Write, h.write_fails_at, FaultKind::Status, EPIPE});
        else if (h.write_fate == Fate::Gone)
            add_gone(d, h, Op::Write, h.write_fails_at);
        else
            d.faults.push_back({Op::Write, h.write_fails_at, FaultKind::Silent, 0});
        return h;
    }
    add_delays(d, Op::Write, h.write_delay_ms, h.write_delay_ms.size());
    // Reads count from 0, so after 3 reports (reads 0, 1 and 2) the ending falls on read 3.
    const int end_at = static_cast<int>(h.reports.size());
    switch (h.ending) {
    case Ending::EndOfReply:
    case Ending::Endless:
        add_delays(d, Op::Read, h.read_delay_ms, h.reports.size());
        d.endless = h.ending == Ending::Endless;
        break;
    case Ending::Stall:
        // A stall at the end of the script is the model's own answer, and
        // may come late like any other.
        add_delays(d, Op::Read, h.read_delay_ms, h.stall_by_fault ? h.reports.size() : h.reports.size() + 1);
        // Without the fault, the script simply runs out at the same read.
        if (h.stall_by_fault)
            d.faults.push_back({Op::Read, end_at, FaultKind::Status, EPIPE});
        break;
    case Ending::Gone:
        add_delays(d, Op::Read, h.read_delay_ms, h.reports.size());
        add_gone(d, h, Op::Read, end_at);
        break;
    case Ending::Silent:
        add_delays(d, Op::Read, h.read_delay_ms, h.reports.size());
        d.faults.push_back({Op::Read, end_at, FaultKind::Silent, 0});
        break;
    }
    return h;
}

// Serial numbers, unique, some with a space or a byte above 0x7e, some
// readers without; and whether the target is picked by its port path, its
// serial number or both, the selector then left out half of the time.
void pick_criteria(SplitMix64 &rng, Hostile &h)
{
    for (std::size_t i = 0; i < h.scenario.devices.size(); ++i) {
        if (!rng.percent(80))
            continue;
        std::array<char, 32> serial{};
        const int kind = rng.in(0, 9);
        // The reader's index follows the prefix, so serial numbers differ even when the random
        // parts are equal: reader 1 with 0x2b gets QL-1002B. In the last format the % also ends
        // the \xb5 escape; a hex digit there would be read as part of it.
        std::snprintf(serial.data(), serial.size(), kind < 7 ? "QL-%zu%04X" : kind < 9 ? "QL %zu %04X" : "QL\xb5%zu%04X",
                      i, static_cast<unsigned>(rng.below(0x10000)));
        h.scenario.devices[i].serial = serial.data();
    }
    const bool has_serial = !h.scenario.devices[h.target].serial.empty();
    const int c = rng.in(0, 99);
    // With a serial number, 0 to 19 picks by port, 20 to 34 by serial and 35 to 44 by both;
    // without one, 0 to 44 all pick by port. From 45 up neither is used.
    h.by_port = c < 20 || (c >= 35 && c < 45) || (c < 35 && !has_serial);
    h.by_serial = has_serial && c >= 20 && c < 45;
    // Dropping the name is allowed even for a target that isn't listed first, since the port path
    // or serial number still points to it.
    if ((h.by_port || h.by_serial) && rng.percent(50))
        h.by_name = false;
}

}  // namespace

Hostile hostile(std::uint64_t seed)
{
    SplitMix64 rng(seed);
    Hostile h = build(seed, rng);
    pick_criteria(rng, h);
    return h;
}

std::string describe(const Hostile &h)
{
    std::string s = "seed " + std::to_string(h.seed) + ":\n";
    auto line = [&s](const std::string &text) { s += "  " + text + "\n"; };
    auto hex = [](const Bytes &b) { return b.empty() ? std::string("(nothing)") : spaced_hex(b); };
    auto after = [](int ms) { return ms > 0 ? ", after " + std::to_string(ms) + " ms" : std::string(); };
    for (std::size_t i = 0; i < h.scenario.devices.size(); ++i)
        line("reader " + std::to_string(i) + ": " + h.name(i) + ", serial " +
             (h.scenario.devices[i].serial.empty() ? "none" : "'" + h.scenario.devices[i].serial + "'") +
             (i == h.target ? "  <- the target" : ""));
    line(h.by_name ? "selected by its full name (-d)" : "selected by the default ids: the first reader listed");
    if (h.by_port || h.by_serial)
        line(std::string("and by its ") + (h.by_port && h.by_serial ? "port path and serial number"
                                           : h.by_port              ? "port path"
                                                                    : "serial number"));
    line(std::string("driver of interface 0: ") + (h.driver == Driver::Bound      ? "usbhid, bound"
                                                   : h.driver == Driver::Loadable ? "usbhid, not bound"
                                                                                  : "none matches"));
    line("command: " + std::to_string(h.command.size()) + " bytes in " + std::to_string((h.command.size() + 7) / 8) +
         " chunks: " + hex(h.command));
    const std::string gone = h.gone_status == -ESHUTDOWN ? "URB status -ESHUTDOWN"
                             : h.gone_status != 0        ? "URB status -ENODEV"
                                                         : "ENODEV at submit";
    // Stops at the failing write, as the chunks after it have no outcome to tell. Writes answered
    // without delay get no line.
    for (std::size_t i = 0; i < h.write_delay_ms.size(); ++i) {
        const std::string w = "write " + std::to_string(i) + ": ";
        if (static_cast<int>(i) == h.write_fails_at) {
            line(w + fate_name(h.write_fate) + (h.write_fate == Fate::Gone ? ", " + gone : std::string()));
            break;
        }
        if (h.write_delay_ms[i] > 0)
            line(w + "answered" + after(h.write_delay_ms[i]));
    }
    // Gives 0 past the end of the list, which is empty when a write fails.
    auto read_delay = [&h](std::size_t i) { return i < h.read_delay_ms.size() ? h.read_delay_ms[i] : 0; };
    for (std::size_t i = 0; i < h.reports.size(); ++i)
        line("read " + std::to_string(i) + ": " + std::to_string(h.reports[i].size()) + " bytes: " + hex(h.reports[i]) +
             after(read_delay(i)));
    // After a failed write, ending holds only its default and would describe a reply that was
    // never planned.
    if (h.write_fails_at < 0) {
        const std::string r = "read " + std::to_string(h.reports.size()) + ": ";
        switch (h.ending) {
        case Ending::EndOfReply: line("the last report ends the reply"); break;
        case Ending::Stall:
            line(r + "stalled" + (h.stall_by_fault ? " (a fault)" : " (past the script)" + after(read_delay(h.reports.size()))));
            break;
        case Ending::Gone: line(r + "unplugged, " + gone); break;
        case Ending::Silent: line(r + "never answered"); break;
        case Ending::Endless:
            line("then endless filler reports; stopped after " + std::to_string(h.stop_after_lines) + " lines");
            break;
        }
    }
    if (h.needs_stop())
        line("the runner stops it with signal " + std::to_string(h.stop_signal) + " (" + strsignal(h.stop_signal) + ")");
    return s;
}

}  // namespace model
