// SPDX-License-Identifier: MIT
#include "trace.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "spaced_hex.h"

namespace model {

// Stamps, names and prints the events of a simulated run, and answers questions about the recorded
// list. now_ns reads the monotonic clock, and event_line shows such a time as microseconds since a
// given start. The Trace queries scan events without changing it, telling control transfers apart
// by classify or by bRequest alone. Some return pointers into the list, which must not be used
// once the trace is gone.
std::int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

const char *event_name(EventKind kind)
{
    switch (kind) {
    case EventKind::Open: return "open";
    case EventKind::Close: return "close";
    case EventKind::GetDriver: return "getdriver";
    case EventKind::Disconnect: return "disconnect";
    case EventKind::Claim: return "claim";
    case EventKind::Release: return "release";
    case EventKind::Connect: return "connect";
    case EventKind::Dropped: return "dropped";
    case EventKind::Discard: return "discard";
    case EventKind::Control: return "control";
    case EventKind::HidrawOpen: return "hidraw_open";
    case EventKind::HidrawClose: return "hidraw_close";
    }
    return "?";
}

// A null name means the event's own: the request's for a control transfer, the kind's otherwise.
// An open 2500000 ns after t0 with result 0 gives "open 2500 0". Control lines go on with the
// setup fields, wLength in decimal and the rest in hex, then the data; with no data the line ends
// in a space.
std::string event_line(const Event &e, std::int64_t t0_ns, const char *name)
{
    const bool control = e.kind == EventKind::Control;
    if (name == nullptr)
        name = control ? request_name(classify(e.setup)) : event_name(e.kind);
    std::array<char, 96> buf{};
    std::snprintf(buf.data(), buf.size(), "%s %lld %d", name, static_cast<long long>((e.t_ns - t0_ns) / 1000),
                  e.result);
    std::string s = buf.data();
    if (!control)
        return s;
    std::snprintf(buf.data(), buf.size(), " %02x %02x %04x %04x %u ", e.setup.bmRequestType, e.setup.bRequest,
                  e.setup.wValue, e.setup.wIndex, e.setup.wLength);
    return s + buf.data() + spaced_hex(e.data);
}

std::vector<const Event *> Trace::transfers(Request r) const
{
    std::vector<const Event *> out;
    for (const Event &e : events)
        if (e.kind == EventKind::Control && classify(e.setup) == r)
            out.push_back(&e);
    return out;
}

// The result is not looked at, so commands that failed are listed too.
std::vector<Bytes> Trace::set_reports() const
{
    std::vector<Bytes> out;
    for (const Event *e : transfers(Request::SetReport))
        out.push_back(e->data);
    return out;
}

std::vector<Bytes> Trace::get_reports() const
{
    // One transfer is in flight at a time, so a discard takes back the
    // transfer before it.
    std::vector<Bytes> out;
    bool last_was_get = false;
    for (const Event &e : events) {
        // Only a successful GET_REPORT sets the flag, so there is an entry to remove here.
        // Clearing it keeps a second discard from taking an earlier report: GET, GET, discard,
        // discard leaves the first.
        if (e.kind == EventKind::Discard && last_was_get) {
            out.pop_back();
            last_was_get = false;
        } else if (e.kind == EventKind::Control) {
            last_was_get = classify(e.setup) == Request::GetReport && e.result == 0;
            if (last_was_get)
                out.push_back(e.data);
        }
    }
    return out;
}

std::vector<std::string> Trace::interface_events() const
{
    std::vector<std::string> out;
    // What remains is the driver query, disconnect, claim, release and connect, in the order they
    // happened.
    for (const Event &e : events)
        if (e.kind != EventKind::Control && e.kind != EventKind::Open && e.kind != EventKind::Close &&
            e.kind != EventKind::HidrawOpen && e.kind != EventKind::HidrawClose && e.kind != EventKind::Dropped &&
            e.kind != EventKind::Discard)
            out.emplace_back(event_name(e.kind));
    return out;
}

Trace Trace::of_client(int client) const
{
    Trace t;
    for (const Event &e : events)
        if (e.client == client)
            t.events.push_back(e);
    return t;
}

// One entry for each open event, whatever its result, so a client that opened twice appears twice.
std::vector<int> Trace::clients() const
{
    std::vector<int> out;
    for (const Event &e : events)
        if (e.kind == EventKind::Open)
            out.push_back(e.client);
    return out;
}

// Results are kept with the names, as in "claim=0", so failed calls can be told from successful
// ones.
std::vector<std::string> Trace::calls() const
{
    std::vector<std::string> out;
    for (const Event &e : events)
        if (e.kind != EventKind::Control && e.kind != EventKind::Discard)
            out.push_back(std::string(event_name(e.kind)) + "=" + std::to_string(e.result));
    return out;
}

// bRequest matters only when kind is Control; for other kinds it is ignored. The result is null
// when nothing matches.
const Event *Trace::last(EventKind kind, std::uint8_t bRequest) const
{
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (it->kind == kind && (kind != EventKind::Control || it->setup.bRequest == bRequest))
            return &*it;
    return nullptr;
}

const Event *Trace::first(EventKind kind, std::uint8_t bRequest) const
{
    for (const Event &e : events)
        if (e.kind == kind && (kind != EventKind::Control || e.setup.bRequest == bRequest))
            return &e;
    return nullptr;
}

// Compares the request number without its type, so 1 counts both a class GET_REPORT and a standard
// CLEAR_FEATURE.
std::size_t Trace::count(std::uint8_t bRequest) const
{
    std::size_t n = 0;
    for (const Event &e : events)
        if (e.kind == EventKind::Control && e.setup.bRequest == bRequest)
            ++n;
    return n;
}

bool Trace::left_unanswered() const
{
    // -EINPROGRESS is the status of a transfer that has not completed, so one such control event
    // is enough.
    for (const Event &e : events)
        if (e.kind == EventKind::Control && e.result == -EINPROGRESS)
            return true;
    return false;
}

}  // namespace model
