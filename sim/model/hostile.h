// SPDX-License-Identifier: MIT
// Hostile readers: from one 64-bit seed, a reproducible scenario of a
// reader that behaves badly in the ways real readers and buses do (short
// reports, stalls, an unplug, a reply that never ends, reports that only
// look like the end, slow or silent answers), among readers with the same
// ids, with its driver bound or not, picked by its name, its port path or
// its serial number. The same seed gives the same scenario
// on every machine and library version: the numbers come from splitmix64
// here, never from <random>'s distributions.
#ifndef QUODLIN_SIM_MODEL_HOSTILE_H
#define QUODLIN_SIM_MODEL_HOSTILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "scenario.h"

namespace model {

// splitmix64 (Steele, Lea and Flood), with small helpers on top.
class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    // Uniform enough in [0, n) for n far below 2^64; 0 for n == 0.
    std::uint64_t below(std::uint64_t n);
    int in(int lo, int hi);  // lo..hi, both included
    bool percent(int p);     // true p times in 100

private:
    std::uint64_t state_;
};

// How a transfer the tool makes of the target reader ends.
enum class Fate : std::uint8_t {
    Answer,  // the normal answer: accepted, or a report
    Stall,   // the reader stalls it (EPIPE)
    Gone,    // the reader is unplugged: this transfer and every call after fail
    Silent,  // never answered; only the tool's stop ends the wait
};

const char *fate_name(Fate f);

// How the reply ends once the command is written.
enum class Ending : std::uint8_t {
    EndOfReply,  // the last report zero-fills to the end-of-reply report
    Stall,
    Gone,
    Silent,
    Endless,  // the end-of-reply report never comes; the runner stops the tool
};

const char *ending_name(Ending e);

// What drives interface 0 of the target when the tool starts.
enum class Driver : std::uint8_t {
    Bound,     // usbhid holds it
    Loadable,  // nothing holds it, usbhid binds on request
    None,      // no driver matches it
};

struct Hostile {
    std::uint64_t seed = 0;
    Scenario scenario;        // every reader, the target's faults and replies
    std::size_t target = 0;   // the reader the tool is sent to
    bool by_name = false;     // selected with -d and its full name (else the default ids)
    bool by_port = false;     // and with --port, its port path
    bool by_serial = false;   // and with --serial, its serial number (the reader has one)
    Driver driver = Driver::Bound;
    Bytes command;            // as given on the command line; its last byte becomes the check byte
    // The command's chunks: the first failing one, if any, and its fate.
    int write_fails_at = -1;
    Fate write_fate = Fate::Answer;
    // The reports the reader gives before its reply ends, as it sends them
    // (0..8 bytes each), and how it ends. For EndOfReply the last report
    // here is the one that ends it. Endless replies go on with
    // filler_report(n) past these.
    std::vector<Bytes> reports;
    Ending ending = Ending::EndOfReply;
    bool stall_by_fault = false;  // a stall scripted as one, or the end of the script
    // Gone: the model's unplug at the submit, or for a URB already on the
    // bus its status (-ENODEV, -ESHUTDOWN).
    int gone_status = 0;
    // Delays of the transfers with a normal answer, in ms, by write and by
    // read number; 0 for none.
    std::vector<int> write_delay_ms;
    std::vector<int> read_delay_ms;
    // Endless: the runner stops the tool once this many lines are out.
    int stop_after_lines = 0;
    // The signal the runner sends when the reader is silent or endless.
    int stop_signal = 0;

    // The arguments after the program name; port is the target's port path
    // as the serving layer placed it.
    std::vector<std::string> args(const std::string &port) const;
    // The full name of reader i, as the tool names it.
    std::string name(std::size_t i) const;
    // Whether the runner has to stop the tool.
    bool needs_stop() const;
};

// The scenario of a seed.
Hostile hostile(std::uint64_t seed);

// The scenario in words, several lines, each ending with a line end: enough
// to see what a failing seed did and to replay it by its seed.
std::string describe(const Hostile &h);

}  // namespace model

#endif
