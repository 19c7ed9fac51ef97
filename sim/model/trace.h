// SPDX-License-Identifier: MIT
// What went over the bus: the events a simulated device saw, in order, and
// the one way they are written out (test failures, the guest depth's trace
// files).
#ifndef QUODLIN_SIM_MODEL_TRACE_H
#define QUODLIN_SIM_MODEL_TRACE_H

#include <cstdint>
#include <string>
#include <vector>

#include "requests.h"

namespace model {

// Monotonic nanoseconds, the clock of the trace.
std::int64_t now_ns();

enum class EventKind : std::uint8_t {
    Open,
    Close,
    GetDriver,
    Disconnect,
    Claim,
    Release,
    Connect,
    Dropped,  // a claim the kernel gave up when the file that held it closed
    Control,  // a control transfer as submitted; data is the OUT payload or the IN answer
    Discard,  // the transfer in flight taken back before it was answered
    HidrawOpen,   // the hidraw node opened
    HidrawClose,
};

const char *event_name(EventKind kind);

struct Event {
    EventKind kind;
    std::int64_t t_ns = 0;  // monotonic time when the device saw it
    int result = 0;         // 0 or the return value; -errno on failure
    int client = 0;         // the open file it came through, from 1; 0 where files are not told apart
    Setup setup;            // Control only
    Bytes data;             // Control only
};

// One line for an event, without the newline, its time in microseconds
// since t0_ns:
//   NAME <t_us> <result>
// and for a control transfer
//   NAME <t_us> <status> <bmRequestType> <bRequest> <wValue> <wIndex> <wLength> <hex bytes>
// where NAME is the request's (SET, GET, ... see request_name) unless one is
// given.
std::string event_line(const Event &e, std::int64_t t0_ns, const char *name = nullptr);

struct Trace {
    std::vector<Event> events;

    // The control transfers that were this request, in order.
    std::vector<const Event *> transfers(Request r) const;
    // Payloads of the SET_REPORT transfers, in order.
    std::vector<Bytes> set_reports() const;
    // Answers of the GET_REPORT transfers that completed, in order (a
    // discarded one did not).
    std::vector<Bytes> get_reports() const;
    // The interface calls in order, by name ("getdriver", "disconnect",
    // "claim", "release", "connect"); Control, Discard, Dropped, which no
    // one asks for, and the opening and closing of either node are left out.
    std::vector<std::string> interface_events() const;
    // Only the events that came through one open file.
    Trace of_client(int client) const;
    // The open files, in the order they were opened.
    std::vector<int> clients() const;
    // Everything except transfers and discards, by name, e.g. "claim=-16".
    std::vector<std::string> calls() const;
    const Event *last(EventKind kind, std::uint8_t bRequest = 0) const;
    const Event *first(EventKind kind, std::uint8_t bRequest = 0) const;
    // How many control transfers with this bRequest came, answered or not.
    std::size_t count(std::uint8_t bRequest) const;
    // Whether a control transfer is still waiting for its answer.
    bool left_unanswered() const;
};

}  // namespace model

#endif
