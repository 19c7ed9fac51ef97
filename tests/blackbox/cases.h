// SPDX-License-Identifier: MIT
// What the black-box tables share: the tool's fixed texts and the checks
// every row makes.
#ifndef QUODLIN_TESTS_BLACKBOX_CASES_H
#define QUODLIN_TESTS_BLACKBOX_CASES_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace blackbox {

inline const std::string USAGE_TEXT = "quodlin -v0acd -p0520 -h\"02 52 1f 03 4c\" -creview_all\n -l for list device";
inline const std::string UNKNOWN_PARAMETER = "Unknown parameter.\n " + USAGE_TEXT + "\n";
inline const std::string BAD_CMD_FORMAT = "Bad cmd format.\n" + USAGE_TEXT;
inline const std::string NAK_LINE = "15 00 00 00 00 00 00 00 \n";

// The interface calls of an exchange up to the claim, and of one that then
// gives interface 0 back to its driver.
inline const std::vector<std::string> TAKEN = {"getdriver", "getdriver", "disconnect", "claim"};
inline std::vector<std::string> then(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline const std::vector<std::string> GIVEN_BACK = then(TAKEN, {"release", "connect"});

// Exit statuses as the shell sees a negative result.
constexpr int status_of(int result) { return result & 0xff; }

// Every SET_REPORT payload any device of the bus received.
inline std::vector<model::Bytes> all_writes(const model::UmockdevBus &bus, std::size_t devices)
{
    std::vector<model::Bytes> out;
    for (std::size_t i = 0; i < devices; ++i)
        for (model::Bytes &b : bus.trace(i).set_reports())
            out.push_back(std::move(b));
    return out;
}

// Whether any device's node, usbfs or hidraw, was opened: listing and
// refused arguments never open one.
inline bool any_opened(const model::UmockdevBus &bus, std::size_t devices)
{
    for (std::size_t i = 0; i < devices; ++i) {
        const model::Trace t = bus.trace(i);
        if (t.first(model::EventKind::Open) != nullptr || t.first(model::EventKind::HidrawOpen) != nullptr)
            return true;
    }
    return false;
}

inline std::string lines_of(const std::vector<model::Bytes> &reports)
{
    std::string s;
    for (const model::Bytes &r : reports)
        s += report_line(r);
    return s;
}

// Runs the tool and checks how an exchange that went wrong ended: it exited
// with `status`, said `err`, and printed the first `replies_printed`
// replies of the scenario's first reader and nothing else.
inline RunResult run_and_expect_end(const model::UmockdevBus &bus, const RunOptions &opt, const model::Scenario &s,
                                    int status, const std::string &err, int replies_printed)
{
    const RunResult r = run(bus, opt);
    EXPECT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.status, status) << describe(r);
    EXPECT_EQ(r.err, err);
    std::string out;
    for (int i = 0; i < replies_printed; ++i)
        out += report_line(s.devices.at(0).replies.at(static_cast<std::size_t>(i)).bytes);
    EXPECT_EQ(r.out, out);
    return r;
}

// The two ways a command reaches the reader: usbfs, taking interface 0 from
// its driver, or the driver's hidraw node (--hidraw).
enum class Path { Usbfs, Hidraw };

inline const char *path_name(Path p) { return p == Path::Usbfs ? "usbfs" : "hidraw"; }

// The arguments for that path: --hidraw goes in front, as a user may put it
// anywhere.
inline std::vector<std::string> on_path(Path p, std::vector<std::string> args)
{
    if (p == Path::Hidraw)
        args.insert(args.begin(), "--hidraw");
    return args;
}

// What the hidraw path must never do to any device of the bus: open its
// usbfs node, or touch interface 0's driver. The HID driver keeps it.
inline void expect_driver_kept(const model::UmockdevBus &bus, std::size_t devices)
{
    for (std::size_t i = 0; i < devices; ++i) {
        const model::Trace t = bus.trace(i);
        EXPECT_EQ(t.first(model::EventKind::Open), nullptr) << "device " << i << "'s usbfs node was opened";
        EXPECT_TRUE(t.interface_events().empty()) << "device " << i << "'s interface 0 was touched";
    }
}

inline bool is_feature_transfer(const model::Event &e)
{
    return e.kind == model::EventKind::Control &&
           (e.setup.bRequest == model::HID_SET_REPORT || e.setup.bRequest == model::HID_GET_REPORT) &&
           (e.setup.wValue & 0xff00) == model::FEATURE_REPORT_0;
}

// The reader's Feature transfers as whole exchanges, one after another:
// SET_REPORTs, then GET_REPORTs up to the end-of-reply report, each exchange
// through one file. Returns how many there were; fails the test where an
// exchange is cut into by another.
inline std::size_t whole_exchanges(const model::Trace &t)
{
    std::size_t n = 0;
    bool reading = false;
    int client = -1;
    for (const model::Event &e : t.events) {
        if (!is_feature_transfer(e))
            continue;
        const bool set = e.setup.bRequest == model::HID_SET_REPORT;
        if (set && !reading && client < 0) {
            client = e.client;
            ++n;
        }
        EXPECT_EQ(e.client, client) << "another file's transfer inside an exchange\n" << describe(t);
        if (set)
            EXPECT_FALSE(reading) << "a command written into another's reply\n" << describe(t);
        else
            reading = true;
        if (!set && e.data == model::end_of_reply().bytes) {
            reading = false;
            client = -1;
        }
    }
    EXPECT_EQ(client, -1) << "an exchange never reached its end\n" << describe(t);
    return n;
}

// Names each row of a table after its `name` field.
struct RowName {
    template <typename Row>
    std::string operator()(const ::testing::TestParamInfo<Row> &row) const
    {
        return row.param.name;
    }
};

}  // namespace blackbox

#endif
