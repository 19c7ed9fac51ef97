// SPDX-License-Identifier: MIT
// One simulated device seen from the bus: what it answers, and the kernel's
// interface bookkeeping for its interface (interface 0 but for a device
// made without one) where the serving layer has no kernel of its own.
//
// Errors are written the way the Linux kernel gives them to usbfs users:
// positive errno values for a failing call, and negative ones for a URB's
// completion status.
#ifndef QUODLIN_SIM_MODEL_DEVICE_MODEL_H
#define QUODLIN_SIM_MODEL_DEVICE_MODEL_H

#include <cstdint>
#include <string>
#include <vector>

#include "scenario.h"
#include "trace.h"

namespace model {

// A transfer's fate, for the serving layer to carry out.
// Silent: pending until discarded, then complete with -ENOENT; Never:
// pending, and a discard is accepted but changes nothing.
struct TransferAnswer {
    enum Kind : std::uint8_t { Complete, SubmitError, Never, Silent } kind = Complete;
    int error = 0;     // SubmitError: errno for the submit call
    int status = 0;    // Complete: URB status, 0 or -errno
    Bytes data;        // Complete, device to host: the bytes returned (actual length)
    int delay_ms = 0;  // Complete: how long after the submit it completes
};

// An interface call's answer: the ioctl's return value, or -1 with errno.
struct CallAnswer {
    int ret = 0;
    int error = 0;
    std::string driver;  // GetDriver: the name reported
};

// Not thread-safe: the serving layer serialises calls.
class DeviceModel {
public:
    explicit DeviceModel(Device d);

    const Device &device() const { return dev_; }
    const Trace &trace() const { return trace_; }

    // Whether the operation's next occurrence is held (FaultKind::Hold).
    // Counts nothing; the call itself does.
    bool next_is_held(Op op) const;
    // Whether it is held with its submit accepted (Fault::accepted).
    bool next_hold_accepts(Op op) const;

    // The node is missing: open fails with ENOENT.
    bool node_missing() const;
    // Whether a HID driver made interface 0 a hidraw node: one is bound to
    // a HID interface.
    bool has_hidraw() const { return bound_ && dev_.interface_class == LIBUSB_CLASS_HID; }
    // How opening the hidraw node fails (FaultKind::Error), or null.
    const Fault *hidraw_open_fault() const;

    // A claim belongs to the open file (client) that made it, as in the
    // kernel: another file's claim, release or transfer to the interface
    // meets it, and closing the file that holds it gives it up.
    // Returns the new file's number, from 1.
    int open(std::int64_t now);
    void close(int client, std::int64_t now);
    // The hidraw node: a file of its own, which claims nothing.
    void hidraw_open(std::int64_t now);
    void hidraw_close(std::int64_t now);

    CallAnswer get_driver(int client, int ifno, std::int64_t now);
    CallAnswer disconnect(int client, int ifno, std::int64_t now);
    CallAnswer connect(int client, int ifno, std::int64_t now);
    CallAnswer claim(int client, int ifno, std::int64_t now);
    CallAnswer release(int client, int ifno, std::int64_t now);

    // A control transfer: setup packet, and for host to device its payload.
    // The tool's Feature report requests go by the scenario; the standard
    // and HID requests a host's kernel makes are answered as any HID
    // device answers them, descriptors from descriptors.h.
    // With via_driver it is the bound HID driver's own request, made for a
    // hidraw user: the interface stays with the driver. client is the usbfs
    // file it came through; 0 for a serving layer whose kernel keeps the
    // claims itself.
    TransferAnswer control(const Setup &setup, const Bytes &out, std::int64_t now, bool via_driver = false,
                           int client = 0);

    // Whether the device has been unplugged (an Unplug, or a Status fault
    // that unplugs).
    bool gone() const { return gone_; }
    // The host took back the transfer in flight before the device answered
    // it: what it had been given never reached the host.
    void discarded(int client, std::int64_t now);

    bool driver_bound() const { return bound_; }
    bool claimed() const { return claimed_; }

private:
    const Fault *fault_for(Op op, int occurrence) const;
    const Fault *take_fault(Op op);
    CallAnswer record(EventKind kind, int client, std::int64_t now, CallAnswer a);
    bool claimed_by_other(int client) const { return claimed_ && holder_ != client; }
    // Whether a claim by this file would last: not once the file is closed.
    bool may_hold(int client) const;
    TransferAnswer answer(Request req, const Setup &setup, int read) const;

    Device dev_;
    Trace trace_;
    bool bound_;
    bool claimed_ = false;
    bool gone_ = false;
    int holder_ = 0;  // the client whose claim it is
    int clients_ = 0;
    std::vector<int> closed_;  // the files closed so far
    int reply_from_ = 0;  // the reads before the command being answered
    int counts_[9] = {};
};

}  // namespace model

#endif
