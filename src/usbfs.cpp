// SPDX-License-Identifier: MIT
#include "usbfs.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include <libusb.h>

#include "device.h"
#include "exchange.h"
#include "lookup.h"
#include "turn.h"
#include "watch_process.h"

namespace {

constexpr uint8_t REQTYPE_OUT = 0x21; // host to device, class, interface
constexpr uint8_t REQTYPE_IN = 0xa1;  // device to host, class, interface
constexpr uint8_t HID_GET_REPORT = 0x01;
constexpr uint8_t HID_SET_REPORT = 0x09;
constexpr uint16_t FEATURE_REPORT_0 = 0x0300; // report type Feature, report ID 0

// How long a SET_REPORT already on its way may still take once a stop is
// asked for. A stop never cuts a command short; only a reader that has
// stopped answering does.
constexpr std::chrono::milliseconds UNANSWERED_AFTER_STOP{500};

struct HandleClose {
    void operator()(libusb_device_handle *h) const { libusb_close(h); }
};
using Handle = std::unique_ptr<libusb_device_handle, HandleClose>;

// Reports through stderr that the driver could not be given back.
int reattach(libusb_device_handle *devh)
{
    const int r = libusb_attach_kernel_driver(devh, INTERFACE);
    // No line end, deliberately: scripts match the message byte for byte.
    if (r < 0)
        std::fprintf(stderr, "Fail to re-attach kernel driver with code %d", r);
    return r;
}

// Interface 0 taken from the kernel driver for the length of an exchange.
// Whatever path leaves the exchange, the driver is offered the interface
// back: a claimed interface is released and re-attached, and a driver that
// was detached but never claimed from is re-attached too.
class InterfaceLease {
public:
    explicit InterfaceLease(libusb_device_handle *devh) : devh_(devh) {}
    InterfaceLease(const InterfaceLease &) = delete;
    InterfaceLease &operator=(const InterfaceLease &) = delete;
    ~InterfaceLease() { give_back(); }

    // Detaches an active kernel driver, then claims. Returns 0 or the code.
    int take()
    {
        int r = libusb_kernel_driver_active(devh_, INTERFACE);
        if (r < 0)
            return r;
        if (r == 1) {
            r = libusb_detach_kernel_driver(devh_, INTERFACE);
            if (r < 0)
                return r;
            detached_ = true;
        }
        r = libusb_claim_interface(devh_, INTERFACE);
        if (r < 0)
            return r;
        claimed_ = true;
        return 0;
    }

    // Releases and re-attaches. After a claim the re-attach is made whether
    // or not a driver was detached: its result tells whether one took the
    // interface back. Returns that result, or 0 when there was nothing to do.
    int give_back()
    {
        if (claimed_)
            libusb_release_interface(devh_, INTERFACE);
        const int r = claimed_ || detached_ ? reattach(devh_) : 0;
        claimed_ = detached_ = false;
        return r;
    }

private:
    libusb_device_handle *devh_;
    bool detached_ = false;
    bool claimed_ = false;
};

// The two HID class requests an exchange makes.
enum class HidRequest : std::uint8_t { SetReport, GetReport };

struct TransferFree {
    void operator()(libusb_transfer *t) const { libusb_free_transfer(t); }
};
using Transfer = std::unique_ptr<libusb_transfer, TransferFree>;

void LIBUSB_CALL transfer_done(libusb_transfer *t) { *static_cast<int *>(t->user_data) = 1; }

// A finished transfer's result, as libusb's synchronous call gives it.
int transfer_result(const libusb_transfer &t)
{
    switch (t.status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return t.actual_length;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
        return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_CANCELLED:
        return LIBUSB_ERROR_IO;
    }
    return LIBUSB_ERROR_OTHER;
}

// One Feature-report control transfer on interface 0, with no time limit of
// its own. It is made asynchronous only so that a stop request is seen while
// the reader takes its time: a GET_REPORT is then cancelled at once, a
// SET_REPORT once it has gone UNANSWERED_AFTER_STOP without an answer.
// Returns the bytes moved, a negative libusb code, or LIBUSB_ERROR_INTERRUPTED
// when a stop cancelled the transfer. A cancellation that never completes
// keeps it waiting: only the signal's default action ends that.
int control(libusb_device_handle *devh, HidRequest req, unsigned char *data, std::uint16_t len)
{
    std::array<unsigned char, LIBUSB_CONTROL_SETUP_SIZE + REPORT_MAX> buf{};
    if (len > buf.size() - LIBUSB_CONTROL_SETUP_SIZE)
        return LIBUSB_ERROR_INVALID_PARAM;
    const bool in = req == HidRequest::GetReport;
    libusb_fill_control_setup(buf.data(), in ? REQTYPE_IN : REQTYPE_OUT, in ? HID_GET_REPORT : HID_SET_REPORT,
                              FEATURE_REPORT_0, INTERFACE, len);
    if (!in)
        std::memcpy(buf.data() + LIBUSB_CONTROL_SETUP_SIZE, data, len);

    Transfer t(libusb_alloc_transfer(0));
    if (!t)
        return LIBUSB_ERROR_NO_MEM;
    int done = 0;
    libusb_fill_control_transfer(t.get(), devh, buf.data(), transfer_done, &done, 0);
    int r = libusb_submit_transfer(t.get());
    if (r < 0)
        return r;

    // From here on the transfer owns buf until it completes, cancelled or not.
    using Clock = std::chrono::steady_clock;
    const auto grace = in ? std::chrono::milliseconds(0) : UNANSWERED_AFTER_STOP;
    bool stop_seen = false;
    Clock::time_point give_up{};
    bool cancelled = false;
    int failure = 0;
    while (done == 0) {
        if (stop_requested() && !cancelled) {
            if (!stop_seen)
                give_up = Clock::now() + grace;
            stop_seen = true;
            if (Clock::now() >= give_up) {
                libusb_cancel_transfer(t.get());
                cancelled = true;
            }
        }
        timeval wake_up{0, STOP_WAKE_UP_US};
        errno = 0;
        r = libusb_handle_events_timeout_completed(nullptr, &wake_up, &done);
        // libusb passes on a reap that a signal cut short as an I/O error;
        // the URB is still queued, so it is a wake-up like any other.
        if (r == LIBUSB_ERROR_IO && errno == EINTR)
            r = LIBUSB_ERROR_INTERRUPTED;
        // As the synchronous call does: events that cannot be handled end
        // the transfer, and their code is the result.
        if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED && !cancelled) {
            failure = r;
            libusb_cancel_transfer(t.get());
            cancelled = true;
        }
    }
    if (in)
        std::memcpy(data, libusb_control_transfer_get_data(t.get()), static_cast<std::size_t>(t->actual_length));
    if (failure != 0)
        return failure;
    if (cancelled && t->status == LIBUSB_TRANSFER_CANCELLED)
        return LIBUSB_ERROR_INTERRUPTED;
    return transfer_result(*t);
}

// The two ways a transfer goes over usbfs: Feature report 0 of interface 0.
int usb_set_report(void *devh, unsigned char *data, int len)
{
    return control(static_cast<libusb_device_handle *>(devh), HidRequest::SetReport, data, static_cast<uint16_t>(len));
}

int usb_get_report(void *devh, unsigned char *data, int len)
{
    return control(static_cast<libusb_device_handle *>(devh), HidRequest::GetReport, data, static_cast<uint16_t>(len));
}

} // namespace

int sendcmd(libusb_device_handle *devh, unsigned char *cmd, int cmdlen)
{
    return exchange({usb_set_report, usb_get_report, devh}, cmd, cmdlen);
}

namespace {

// What the usbfs path keeps between finding the device and the exchange.
struct Usbfs {
    const LeaseHooks *hooks;
    libusb_device_handle *opened = nullptr;
};

int open_found(libusb_device *dev, void *ctx)
{
    auto &usbfs = *static_cast<Usbfs *>(ctx);
    // The open handle holds its own reference to the device.
    const int o = libusb_open(dev, &usbfs.opened);
    if (o < 0)
        usbfs.opened = nullptr;
    return o < 0 ? o : 0;
}

// Waits for the turn at the opened device. Nothing of it is taken before.
int take_turn(libusb_device *dev, Turn &turn)
{
    DeviceSpot spot;
    const int r = device_spot(dev, spot);
    if (r < 0)
        return r;
    return turn_take(turn, open_sysfs_dir(dev), spot.name);
}

int run_leased(void *ctx, unsigned char *cmd, int cmdlen, ReplyLine &held)
{
    auto &usbfs = *static_cast<Usbfs *>(ctx);
    const Handle devh(usbfs.opened);
    libusb_device *dev = libusb_get_device(devh.get());
    // From the driver query to the re-attach the reader is this run's alone.
    Turn turn;
    int result = take_turn(dev, turn);
    if (result < 0)
        return result;
    const LeaseHooks *hooks = usbfs.hooks;
    // The watcher gets a copy of the turn's file, so that a run killed
    // while it holds interface 0 keeps the reader until it is handed back;
    // the directory also tells it this device from any later one.
    if (hooks != nullptr)
        hooks->taken(hooks->ctx, libusb_get_bus_number(dev), libusb_get_device_address(dev), turn.dir);
    {
        InterfaceLease iface(devh.get());
        result = iface.take();
        if (result == 0) {
            const int sent = framed_exchange({usb_set_report, usb_get_report, devh.get()}, cmd, cmdlen, held);
            const int back = iface.give_back();
            // A failed transfer is the news; a failed re-attach after it
            // has already said so on stderr.
            result = sent < 0 ? sent : back;
        } else {
            // The claim failed: a detached driver still gets the device
            // back, but the claim's code is what the caller needs.
            iface.give_back();
        }
    }
    // The watcher's copy would keep the turn as long as the watcher lives.
    turn.release();
    if (hooks != nullptr)
        hooks->back(hooks->ctx);
    return result;
}

} // namespace

int usbfs_send(const Target &target, unsigned char *cmd, int cmdlen, const LeaseHooks *hooks)
{
    Usbfs usbfs{hooks};
    return send_framed(target, cmd, cmdlen, {open_found, run_leased, true, &usbfs});
}

extern "C" int dev_send_cmd(char *devpath, unsigned char *cmd, int cmdlen)
{
    // A selector is what these have to go by: none is refused, as dev_open
    // refuses it.
    if (devpath == nullptr)
        return -1;
    Target target;
    target.selector = devpath;
    // A program that links the library may die holding interface 0 as the
    // tool may: it gets a watcher too, a process of its own.
    WatchProcess watcher;
    const LeaseHooks hooks = watch_process_hooks(watcher);
    return usbfs_send(target, cmd, cmdlen, &hooks);
}

extern "C" int dev_send_cmd_vid_pid(int pid, int vid, unsigned char *cmd, int cmdlen)
{
    char selector[64] = {0};
    format_selector(selector, sizeof selector, vid, pid);
    return dev_send_cmd(selector, cmd, cmdlen);
}
