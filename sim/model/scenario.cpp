#include "scenario.h"

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace model {

namespace {

constexpr std::uint8_t REQTYPE_OUT = 0x21;  // host to device, class, interface
constexpr std::uint8_t REQTYPE_IN = 0xa1;
constexpr std::uint16_t FEATURE_REPORT_0 = 0x0300;

Report nak() { return {{0x15, 0, 0, 0, 0, 0, 0, 0}}; }

Device reader(int bus, int address)
{
    Device d;
    d.bus = bus;
    d.address = address;
    return d;
}

Device other(std::uint16_t vid, std::uint16_t pid, int bus, int address)
{
    Device d = reader(bus, address);
    d.vid = vid;
    d.pid = pid;
    return d;
}

std::vector<Scenario> build_scenarios()
{
    std::vector<Scenario> all;

    all.push_back({"none", "no device on the bus", {}});

    all.push_back({"one", "one reader, usbhid bound, answers the end-of-reply report at once", {reader(3, 9)}});

    {
        Device d = reader(3, 9);
        d.replies = {{{0x06, 0x02, 0x01, 0x02, 0x41, 0x42, 0x03, 0x47}},
                     {{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}},
                     nak()};
        all.push_back({"reply", "one reader answering two reports and the end-of-reply report", {d}});
    }

    {
        Device d = reader(3, 9);
        d.driver = "";
        d.bound = false;
        all.push_back({"unbound", "one reader with no kernel driver for it", {d}});
    }

    {
        Device d = reader(3, 9);
        d.bound = false;
        all.push_back({"unbound_loadable", "one reader whose driver is not bound but binds on request", {d}});
    }

    all.push_back({"three_same",
                   "three readers with the same ids",
                   {reader(2, 7), reader(1, 4), reader(5, 3)}});

    all.push_back({"substring",
                   "bus_1:device_12 listed before bus_1:device_1",
                   {reader(1, 12), reader(1, 1), reader(3, 1)}});

    all.push_back({"mixed",
                   "readers among other products and vendors",
                   {other(0x1d6b, 0x0002, 1, 1), reader(1, 2), other(0x0acd, 0x0521, 1, 3),
                    other(0x1234, 0x0520, 2, 4), other(0x0acd, 0x3000, 30, 5), reader(31, 6),
                    other(0x0000, 0x0520, 4, 8)}});

    {
        Device d = reader(3, 9);
        d.replies = {{{0x15, 0, 0, 0, 0, 0, 0, 0x01}}, {{0x00, 0x15, 0, 0, 0, 0, 0, 0}}, nak()};
        all.push_back({"near_miss", "reports that look like the end-of-reply report but are not", {d}});
    }

    {
        Device d = reader(3, 9);
        d.replies = {{{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x11, 0x22}}, {{0x01, 0x02, 0x03}}, {{0x15}}};
        all.push_back({"short_read", "a full report, then short ones; the last short one is 15 alone", {d}});
    }

    {
        Device d = reader(3, 9);
        d.replies = {};
        d.endless = true;
        all.push_back({"endless", "a reader that never sends the end-of-reply report", {d}});
    }

    return all;
}

}  // namespace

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
    }
    return "?";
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
    case EventKind::Control: return "control";
    }
    return "?";
}

Report filler_report(int n)
{
    const auto lo = static_cast<std::uint8_t>(n & 0xff);
    const auto hi = static_cast<std::uint8_t>((n >> 8) & 0xff);
    return {{0x06, hi, lo, 0x5a, 0xa5, lo, hi, 0x01}};
}

const std::vector<Scenario> &scenarios()
{
    static const std::vector<Scenario> all = build_scenarios();
    return all;
}

const Scenario &scenario(std::string_view name)
{
    for (const Scenario &s : scenarios())
        if (s.name == name)
            return s;
    throw std::out_of_range("no scenario named " + std::string(name));
}

Scenario with_fault(Scenario s, Fault f, std::size_t device)
{
    s.devices.at(device).faults.push_back(f);
    s.name += std::string("+") + op_name(f.op);
    return s;
}

Scenario with_replies(Scenario s, std::vector<Report> replies, std::size_t device)
{
    s.devices.at(device).replies = std::move(replies);
    return s;
}

Setup parse_setup(const std::uint8_t *p)
{
    Setup s;
    s.bmRequestType = p[0];
    s.bRequest = p[1];
    s.wValue = static_cast<std::uint16_t>(p[2] | (p[3] << 8));
    s.wIndex = static_cast<std::uint16_t>(p[4] | (p[5] << 8));
    s.wLength = static_cast<std::uint16_t>(p[6] | (p[7] << 8));
    return s;
}

// ---- Trace -----------------------------------------------------------------

std::vector<Bytes> Trace::set_reports() const
{
    std::vector<Bytes> out;
    for (const Event &e : events)
        if (e.kind == EventKind::Control && e.setup.bRequest == HID_SET_REPORT &&
            e.setup.bmRequestType == REQTYPE_OUT)
            out.push_back(e.data);
    return out;
}

std::vector<Bytes> Trace::get_reports() const
{
    std::vector<Bytes> out;
    for (const Event &e : events)
        if (e.kind == EventKind::Control && e.setup.bRequest == HID_GET_REPORT && e.result == 0 &&
            e.setup.bmRequestType == REQTYPE_IN)
            out.push_back(e.data);
    return out;
}

std::vector<std::string> Trace::interface_events() const
{
    std::vector<std::string> out;
    for (const Event &e : events)
        if (e.kind != EventKind::Control && e.kind != EventKind::Open && e.kind != EventKind::Close)
            out.emplace_back(event_name(e.kind));
    return out;
}

std::vector<std::string> Trace::calls() const
{
    std::vector<std::string> out;
    for (const Event &e : events)
        if (e.kind != EventKind::Control)
            out.push_back(std::string(event_name(e.kind)) + "=" + std::to_string(e.result));
    return out;
}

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

// ---- DeviceModel -----------------------------------------------------------

DeviceModel::DeviceModel(Device d) : dev_(std::move(d)), bound_(dev_.bound && !dev_.driver.empty()) {}

const Fault *DeviceModel::fault_for(Op op, int occurrence) const
{
    for (const Fault &f : dev_.faults)
        if (f.op == op && (f.nth == occurrence || f.nth == -1))
            return &f;
    return nullptr;
}

// The fault, if any, for this occurrence of op; counts the occurrence.
const Fault *DeviceModel::take_fault(Op op)
{
    const int n = counts_[static_cast<int>(op)]++;
    const Fault *f = fault_for(op, n);
    return f != nullptr && f->kind != FaultKind::Hold ? f : nullptr;
}

bool DeviceModel::next_is_held(Op op) const
{
    const Fault *f = fault_for(op, counts_[static_cast<int>(op)]);
    return f != nullptr && f->kind == FaultKind::Hold;
}

bool DeviceModel::node_missing() const
{
    const Fault *f = fault_for(Op::Open, 0);
    return f != nullptr && f->kind == FaultKind::Error && f->error == ENOENT;
}

CallAnswer DeviceModel::record(EventKind kind, std::int64_t now, CallAnswer a)
{
    Event e{kind, now, a.ret < 0 ? -a.error : a.ret, {}, {}};
    trace_.events.push_back(std::move(e));
    return a;
}

void DeviceModel::open(std::int64_t now)
{
    ++counts_[static_cast<int>(Op::Open)];
    record(EventKind::Open, now, {});
}

void DeviceModel::close(std::int64_t now)
{
    // Closing the node gives up every claim, as the kernel does.
    claimed_ = false;
    record(EventKind::Close, now, {});
}

CallAnswer DeviceModel::get_driver(int ifno, std::int64_t now)
{
    CallAnswer a;
    if (const Fault *f = take_fault(Op::DriverQuery))
        a = {-1, f->error, {}};
    else if (ifno != 0)
        a = {-1, EINVAL, {}};
    else if (claimed_)
        a = {0, 0, "usbfs"};
    else if (bound_)
        a = {0, 0, dev_.driver};
    else
        a = {-1, ENODATA, {}};
    return record(EventKind::GetDriver, now, a);
}

CallAnswer DeviceModel::disconnect(int ifno, std::int64_t now)
{
    CallAnswer a;
    if (const Fault *f = take_fault(Op::Detach)) {
        a = {-1, f->error, {}};
    } else if (ifno != 0) {
        a = {-1, EINVAL, {}};
    } else if (bound_) {
        bound_ = false;
    } else if (claimed_) {
        claimed_ = false;  // the kernel unbinds whatever holds it, usbfs too
    } else {
        a = {-1, ENODATA, {}};
    }
    return record(EventKind::Disconnect, now, a);
}

CallAnswer DeviceModel::connect(int ifno, std::int64_t now)
{
    CallAnswer a;
    if (const Fault *f = take_fault(Op::Attach)) {
        a = {-1, f->error, {}};
    } else if (ifno != 0) {
        a = {-1, EINVAL, {}};
    } else if (bound_ || claimed_) {
        a = {-1, EBUSY, {}};
    } else if (!dev_.driver.empty()) {
        bound_ = true;
        a.ret = 1;  // a driver took it
    } else {
        a.ret = 0;  // probed, and no driver matches
    }
    return record(EventKind::Connect, now, a);
}

CallAnswer DeviceModel::claim(int ifno, std::int64_t now)
{
    CallAnswer a;
    if (const Fault *f = take_fault(Op::Claim))
        a = {-1, f->error, {}};
    else if (ifno != 0)
        a = {-1, ENOENT, {}};
    else if (bound_)
        a = {-1, EBUSY, {}};
    else
        claimed_ = true;
    return record(EventKind::Claim, now, a);
}

CallAnswer DeviceModel::release(int ifno, std::int64_t now)
{
    CallAnswer a;
    if (const Fault *f = take_fault(Op::Release))
        a = {-1, f->error, {}};
    else if (ifno != 0 || !claimed_)
        a = {-1, EINVAL, {}};
    else
        claimed_ = false;
    return record(EventKind::Release, now, a);
}

TransferAnswer DeviceModel::control(const Setup &setup, const Bytes &out, std::int64_t now)
{
    const bool is_write = setup.bmRequestType == REQTYPE_OUT && setup.bRequest == HID_SET_REPORT &&
                          setup.wValue == FEATURE_REPORT_0 && setup.wIndex == 0;
    const bool is_read = setup.bmRequestType == REQTYPE_IN && setup.bRequest == HID_GET_REPORT &&
                         setup.wValue == FEATURE_REPORT_0 && setup.wIndex == 0;
    const bool to_interface = (setup.bmRequestType & 0x1f) == 0x01;

    TransferAnswer a;
    int occurrence = 0;
    const Fault *f = nullptr;
    if (is_write || is_read) {
        const Op op = is_write ? Op::Write : Op::Read;
        occurrence = counts_[static_cast<int>(op)];
        f = take_fault(op);
    }

    if (to_interface && !claimed_ && bound_) {
        // usbfs claims the interface on the fly, which a bound driver refuses.
        a.kind = TransferAnswer::SubmitError;
        a.error = EBUSY;
    } else if (f != nullptr && f->kind == FaultKind::Error) {
        a.kind = TransferAnswer::SubmitError;
        a.error = f->error;
    } else if (f != nullptr && f->kind == FaultKind::Never) {
        a.kind = TransferAnswer::Never;
    } else if (f != nullptr && f->kind == FaultKind::Status) {
        a.status = -f->error;
    } else if (is_write) {
        // accepted as it is
    } else if (is_read) {
        Bytes reply;
        const auto n = static_cast<std::size_t>(occurrence);
        if (n < dev_.replies.size())
            reply = dev_.replies[n].bytes;
        else if (dev_.endless)
            reply = filler_report(occurrence).bytes;
        else
            a.status = -EPIPE;  // nothing more to say: stall
        if (reply.size() > setup.wLength)
            reply.resize(setup.wLength);
        a.data = std::move(reply);
    } else {
        a.status = -EPIPE;  // a request this device does not know
    }
    if (to_interface && !claimed_ && !bound_ && a.kind != TransferAnswer::SubmitError)
        claimed_ = true;

    Event e{EventKind::Control, now, 0, setup, {}};
    if (a.kind == TransferAnswer::SubmitError)
        e.result = -a.error;
    else if (a.kind == TransferAnswer::Never)
        e.result = -EINPROGRESS;
    else
        e.result = a.status;
    e.data = (setup.bmRequestType & 0x80) != 0 ? a.data : out;
    trace_.events.push_back(std::move(e));
    return a;
}

std::string DeviceModel::driver_now() const
{
    if (claimed_)
        return "usbfs";
    return bound_ ? dev_.driver : std::string();
}

}  // namespace model
