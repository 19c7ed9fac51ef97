// SPDX-License-Identifier: MIT
#include "device_model.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "descriptors.h"

namespace model {

// Plays one device against its fault list and keeps the books on who holds its interface. A call
// that can fail first takes the next occurrence number of its operation from counts_, which
// selects a fault; without one, the answer follows from bound_, claimed_ and holder_, and the
// outcome goes into the trace. Control transfers take the same path, but a fault may also delay or
// withhold their answer, and answer() supplies the normal one. bound_ and claimed_ are never both
// true: claiming needs an unbound interface, and binding an unclaimed one.
DeviceModel::DeviceModel(Device d) : dev_(std::move(d)), bound_(dev_.bound && !dev_.driver.empty()) {}

// Occurrences count from 0, and nth -1 matches every one of them. The first match in list order
// wins, so an early entry with -1 hides later entries for the same op. The pointer leads into
// dev_.faults.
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
    // The old value is the number of this call: the first gets 0 and leaves 1 behind.
    const int n = counts_[static_cast<int>(op)]++;
    const Fault *f = fault_for(op, n);
    if (f != nullptr && f->kind == FaultKind::Unplug)
        gone_ = true;
    // A hold is no failure, so the caller sees no fault and answers normally. An unplug is
    // returned to the caller as well as noted in gone_.
    return f != nullptr && f->kind != FaultKind::Hold ? f : nullptr;
}

bool DeviceModel::next_is_held(Op op) const
{
    // The counter still holds the number of the call to come, so this must be asked before that
    // call; afterwards it would speak of the next one.
    const Fault *f = fault_for(op, counts_[static_cast<int>(op)]);
    return f != nullptr && f->kind == FaultKind::Hold;
}

bool DeviceModel::next_hold_accepts(Op op) const
{
    const Fault *f = fault_for(op, counts_[static_cast<int>(op)]);
    return f != nullptr && f->kind == FaultKind::Hold && f->accepted;
}

bool DeviceModel::node_missing() const
{
    // Occurrence 0 is looked up however many opens there have been, so only an entry with nth 0 or
    // -1 can make the node missing.
    const Fault *f = fault_for(Op::Open, 0);
    return f != nullptr && f->kind == FaultKind::Error && f->error == ENOENT;
}

const Fault *DeviceModel::hidraw_open_fault() const
{
    const Fault *f = fault_for(Op::HidrawOpen, 0);
    return f != nullptr && f->kind == FaultKind::Error ? f : nullptr;
}

CallAnswer DeviceModel::record(EventKind kind, int client, std::int64_t now, CallAnswer a)
{
    // One number holds both outcomes: {-1, EBUSY} is logged as -EBUSY, a success as its return
    // value.
    Event e{kind, now, a.ret < 0 ? -a.error : a.ret, client, {}, {}};
    trace_.events.push_back(std::move(e));
    return a;
}

int DeviceModel::open(std::int64_t now)
{
    ++counts_[static_cast<int>(Op::Open)];
    // Raised before use, so files are numbered from 1 and 0 remains for the hidraw events.
    record(EventKind::Open, ++clients_, now, {});
    return clients_;
}

void DeviceModel::close(int client, std::int64_t now)
{
    // The kernel gives up the claims of the file as it closes.
    if (claimed_ && holder_ == client) {
        claimed_ = false;
        record(EventKind::Dropped, client, now, {});
    }
    record(EventKind::Close, client, now, {});
    closed_.push_back(client);
}

// A serving layer may pass on a call of a file after its close, where the
// file's process died with the call on its way (umockdev reads the request
// from the process's socket after it has seen the socket hang up). The
// kernel gives up a file's claims after its last call, so such a call
// leaves no claim behind.
bool DeviceModel::may_hold(int client) const
{
    return std::find(closed_.begin(), closed_.end(), client) == closed_.end();
}

void DeviceModel::hidraw_open(std::int64_t now)
{
    ++counts_[static_cast<int>(Op::HidrawOpen)];
    record(EventKind::HidrawOpen, 0, now, {});
}

void DeviceModel::hidraw_close(std::int64_t now) { record(EventKind::HidrawClose, 0, now, {}); }

CallAnswer DeviceModel::get_driver(int client, int ifno, std::int64_t now)
{
    CallAnswer a;
    if (const Fault *f = take_fault(Op::DriverQuery))
        a = {-1, f->error, {}};
    else if (gone_)
        a = {-1, ENODEV, {}};
    else if (ifno != dev_.interface_number)
        a = {-1, ENODATA, {}};  // no such interface, so no driver on it
    else if (claimed_)
        a = {0, 0, "usbfs"};
    else if (bound_)
        a = {0, 0, dev_.driver};
    else
        a = {-1, ENODATA, {}};
    return record(EventKind::GetDriver, client, now, a);
}

CallAnswer DeviceModel::disconnect(int client, int ifno, std::int64_t now)
{
    CallAnswer a;
    if (const Fault *f = take_fault(Op::Detach)) {
        a = {-1, f->error, {}};
    } else if (gone_) {
        a = {-1, ENODEV, {}};
    } else if (ifno != dev_.interface_number) {
        a = {-1, EINVAL, {}};
    } else if (bound_) {
        bound_ = false;
    } else if (claimed_) {
        claimed_ = false;  // the kernel unbinds whatever holds it, usbfs too
    } else {
        a = {-1, ENODATA, {}};
    }
    return record(EventKind::Disconnect, client, now, a);
}

CallAnswer DeviceModel::connect(int client, int ifno, std::int64_t now)
{
    CallAnswer a;
    if (const Fault *f = take_fault(Op::Attach)) {
        a = {-1, f->error, {}};
    } else if (gone_) {
        a = {-1, ENODEV, {}};
    } else if (ifno != dev_.interface_number) {
        a = {-1, EINVAL, {}};
    } else if (bound_ || claimed_) {
        a = {-1, EBUSY, {}};
    } else if (!dev_.driver.empty()) {
        bound_ = true;
        a.ret = 1;  // a driver took it
    } else {
        a.ret = 0;  // probed, and no driver matches
    }
    return record(EventKind::Connect, client, now, a);
}

CallAnswer DeviceModel::claim(int client, int ifno, std::int64_t now)
{
    CallAnswer a;
    if (const Fault *f = take_fault(Op::Claim)) {
        a = {-1, f->error, {}};
    } else if (gone_) {
        a = {-1, ENODEV, {}};
    } else if (ifno != dev_.interface_number) {
        a = {-1, ENOENT, {}};
    } else if (bound_ || claimed_by_other(client)) {
        a = {-1, EBUSY, {}};
    } else if (may_hold(client)) {
        claimed_ = true;
        holder_ = client;
    }
    return record(EventKind::Claim, client, now, a);
}

CallAnswer DeviceModel::release(int client, int ifno, std::int64_t now)
{
    CallAnswer a;
    if (const Fault *f = take_fault(Op::Release))
        a = {-1, f->error, {}};
    else if (gone_)
        a = {-1, ENODEV, {}};
    else if (ifno != dev_.interface_number || !claimed_ || holder_ != client)
        a = {-1, EINVAL, {}};
    else
        claimed_ = false;
    return record(EventKind::Release, client, now, a);
}

TransferAnswer DeviceModel::control(const Setup &setup, const Bytes &out, std::int64_t now, bool via_driver,
                                    int client)
{
    const Request req = classify(setup);
    const bool is_write = req == Request::SetReport;
    const bool is_read = req == Request::GetReport;
    // The driver's own requests need no claim: it holds the interface.
    const bool interface = to_interface(setup) && !via_driver;

    TransferAnswer a;
    int occurrence = 0;
    const Fault *f = nullptr;
    if (is_write || is_read) {
        const Op op = is_write ? Op::Write : Op::Read;
        occurrence = counts_[static_cast<int>(op)];
        f = take_fault(op);
    }
    // The reader answers each command afresh: its reply starts again with
    // the first report after every SET_REPORT. Faults still count every
    // occurrence since the scenario began.
    if (is_write)
        reply_from_ = counts_[static_cast<int>(Op::Read)];

    if (gone_) {
        a.kind = TransferAnswer::SubmitError;
        a.error = ENODEV;
    } else if (interface && ((!claimed_ && bound_) || claimed_by_other(client))) {
        // usbfs claims the interface on the fly, which a bound driver or
        // another file's claim refuses.
        a.kind = TransferAnswer::SubmitError;
        a.error = EBUSY;
    } else if (f != nullptr && f->kind == FaultKind::Error) {
        a.kind = TransferAnswer::SubmitError;
        a.error = f->error;
    } else if (f != nullptr && f->kind == FaultKind::Never) {
        a.kind = TransferAnswer::Never;
    } else if (f != nullptr && f->kind == FaultKind::Silent) {
        a.kind = TransferAnswer::Silent;
    } else if (f != nullptr && f->kind == FaultKind::Status) {
        a.status = -f->error;
        gone_ = gone_ || f->unplugs;
    } else {
        a = answer(req, setup, is_read ? occurrence - reply_from_ : occurrence);
        if (f != nullptr && f->kind == FaultKind::Late)
            a.delay_ms = f->delay_ms;
    }
    if (interface && !claimed_ && !bound_ && a.kind != TransferAnswer::SubmitError && may_hold(client)) {
        claimed_ = true;
        holder_ = client;
    }

    Event e{EventKind::Control, now, 0, client, setup, {}};
    if (a.kind == TransferAnswer::SubmitError)
        e.result = -a.error;
    else if (a.kind == TransferAnswer::Never || a.kind == TransferAnswer::Silent)
        e.result = -EINPROGRESS;
    else
        e.result = a.status;
    e.data = device_to_host(setup) ? a.data : out;
    trace_.events.push_back(std::move(e));
    return a;
}

void DeviceModel::discarded(int client, std::int64_t now) { record(EventKind::Discard, client, now, {}); }

// The normal answer to a request, no fault in the way.
TransferAnswer DeviceModel::answer(Request req, const Setup &setup, int read) const
{
    TransferAnswer a;
    switch (req) {
    case Request::SetReport:
    case Request::Feature:
    case Request::SetIdle:
        break;  // accepted as it is; nothing to keep
    case Request::GetReport: {
        const auto n = static_cast<std::size_t>(read);
        // With two replies, reads 0 and 1 get them and read 2 is the first past the script.
        if (n < dev_.replies.size())
            a.data = dev_.replies[n].bytes;
        else if (dev_.endless)
            a.data = filler_report(read).bytes;
        else
            a.status = -EPIPE;  // nothing more to say: stall
        break;
    }
    case Request::GetDescriptor:
        if (std::optional<Bytes> d = get_descriptor(dev_, setup))
            a.data = std::move(*d);
        else
            a.status = -EPIPE;
        break;
    case Request::GetStatus:
        a.data = {0, 0};  // bus powered, no remote wakeup, nothing halted
        break;
    case Request::Unknown:
        a.status = -EPIPE;  // a request this device does not know
        break;
    }
    // The host gets at most wLength bytes; a shorter answer is not padded.
    if (a.data.size() > setup.wLength)
        a.data.resize(setup.wLength);
    return a;
}

}  // namespace model
