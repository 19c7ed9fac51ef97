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

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace model {

using Bytes = std::vector<std::uint8_t>;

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
};

const char *op_name(Op op);

enum class FaultKind : std::uint8_t {
    Error,   // the call itself fails with errno `error` (a transfer: at submit)
    Status,  // a transfer is accepted, then completes with status -`error`
    Never,   // a transfer is accepted and never completes, not even when
             // cancelled: a device (or controller) that has hung
    Hold,    // the answer waits until the serving layer is told to let it go,
             // and is then the normal one
};

struct Fault {
    Op op;
    int nth = 0;  // which occurrence of op, from 0; -1 for every one
    FaultKind kind = FaultKind::Error;
    int error = 5;  // EIO; ENOENT for Open means "the node is missing"
};

// One answer to GET_REPORT. Fewer than 8 bytes make a short read.
struct Report {
    Bytes bytes;
};

struct Device {
    std::uint16_t vid = 0x0acd;
    std::uint16_t pid = 0x0520;
    int bus = 1;
    int address = 1;
    // The kernel driver that matches interface 0, or "" when none does.
    std::string driver = "usbhid";
    // Whether that driver holds interface 0 when the scenario starts.
    bool bound = true;
    // Answers to the GET_REPORTs in order. Past the end the device stalls,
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
Scenario with_replies(Scenario s, std::vector<Report> replies, std::size_t device = 0);

// ---- What went over the bus ------------------------------------------------

struct Setup {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;
};

// Reads the 8-byte little-endian setup packet.
Setup parse_setup(const std::uint8_t *packet);

enum class EventKind : std::uint8_t {
    Open,
    Close,
    GetDriver,
    Disconnect,
    Claim,
    Release,
    Connect,
    Control,  // a control transfer as submitted; data is the OUT payload or the IN answer
};

const char *event_name(EventKind kind);

struct Event {
    EventKind kind;
    std::int64_t t_ns = 0;  // monotonic time when the device saw it
    int result = 0;         // 0 or the return value; -errno on failure
    Setup setup;            // Control only
    Bytes data;             // Control only
};

struct Trace {
    std::vector<Event> events;

    // Payloads of the SET_REPORT transfers, in order.
    std::vector<Bytes> set_reports() const;
    // Answers of the GET_REPORT transfers that completed, in order.
    std::vector<Bytes> get_reports() const;
    // The interface events in order, by name ("getdriver", "disconnect",
    // "claim", "release", "connect"); Control, Open and Close are left out.
    std::vector<std::string> interface_events() const;
    // Everything except transfers, by name, e.g. "claim=-16".
    std::vector<std::string> calls() const;
    const Event *last(EventKind kind, std::uint8_t bRequest = 0) const;
    const Event *first(EventKind kind, std::uint8_t bRequest = 0) const;
};

// ---- The device's behaviour ------------------------------------------------

// A transfer's fate, for the serving layer to carry out.
struct TransferAnswer {
    enum Kind : std::uint8_t { Complete, SubmitError, Never } kind = Complete;
    int error = 0;   // SubmitError: errno for the submit call
    int status = 0;  // Complete: URB status, 0 or -errno
    Bytes data;      // Complete, device to host: the bytes returned (actual length)
};

// An interface call's answer: the ioctl's return value, or -1 with errno.
struct CallAnswer {
    int ret = 0;
    int error = 0;
    std::string driver;  // GetDriver: the name reported
};

constexpr std::uint8_t HID_GET_REPORT = 0x01;
constexpr std::uint8_t HID_SET_REPORT = 0x09;

// One device, seen from the bus, with the kernel's interface bookkeeping
// for interface 0. Not thread-safe: the serving layer serialises calls.
class DeviceModel {
public:
    explicit DeviceModel(Device d);

    const Device &device() const { return dev_; }
    const Trace &trace() const { return trace_; }

    // Whether the operation's next occurrence is held (FaultKind::Hold).
    // Counts nothing; the call itself does.
    bool next_is_held(Op op) const;

    // The node is missing: open fails with ENOENT.
    bool node_missing() const;

    void open(std::int64_t now);
    void close(std::int64_t now);  // the kernel releases what is claimed

    CallAnswer get_driver(int ifno, std::int64_t now);
    CallAnswer disconnect(int ifno, std::int64_t now);
    CallAnswer connect(int ifno, std::int64_t now);
    CallAnswer claim(int ifno, std::int64_t now);
    CallAnswer release(int ifno, std::int64_t now);

    // A control transfer: setup packet, and for host to device its payload.
    TransferAnswer control(const Setup &setup, const Bytes &out, std::int64_t now);

    // The driver holding interface 0 now: "" for none, "usbfs" while claimed.
    std::string driver_now() const;
    bool driver_bound() const { return bound_; }
    bool claimed() const { return claimed_; }

private:
    const Fault *fault_for(Op op, int occurrence) const;
    const Fault *take_fault(Op op);
    CallAnswer record(EventKind kind, std::int64_t now, CallAnswer a);

    Device dev_;
    Trace trace_;
    bool bound_;
    bool claimed_ = false;
    int counts_[8] = {};
};

}  // namespace model

#endif
