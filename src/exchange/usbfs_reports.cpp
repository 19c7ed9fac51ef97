// SPDX-License-Identifier: MIT
// Feature report 0 of interface 0 over usbfs: HID class control transfers
// on a handle whose interface 0 is claimed.
#include "exchange/reports.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include <libusb.h>

#include "process/stop.h"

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

// One Feature-report control transfer on interface 0, with a time limit of
// timeout_ms (0: none), past which libusb cancels it and it fails with
// LIBUSB_ERROR_TIMEOUT. It is made asynchronous so that a stop request is
// seen while the reader takes its time: a GET_REPORT is then cancelled at
// once, a SET_REPORT once it has gone UNANSWERED_AFTER_STOP without an
// answer. Returns the bytes moved, a negative libusb code, or
// LIBUSB_ERROR_INTERRUPTED when a stop cancelled the transfer. A
// cancellation that never completes keeps it waiting: only the signal's
// default action ends that.
int control(libusb_device_handle *devh, HidRequest req, unsigned char *data, std::uint16_t len, unsigned timeout_ms)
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
    libusb_fill_control_transfer(t.get(), devh, buf.data(), transfer_done, &done, timeout_ms);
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
    // A GET_REPORT the reader answered before the cancel reached it still
    // comes back as cancelled from libusb, its report in the buffer: that
    // report was read, and is the caller's like any other.
    if (cancelled && t->status == LIBUSB_TRANSFER_CANCELLED && !(in && t->actual_length > 0))
        return LIBUSB_ERROR_INTERRUPTED;
    if (cancelled && t->status == LIBUSB_TRANSFER_CANCELLED)
        return t->actual_length;
    return transfer_result(*t);
}

} // namespace

int usbfs_set_report(libusb_device_handle *devh, unsigned char *data, int len, unsigned timeout_ms)
{
    return control(devh, HidRequest::SetReport, data, static_cast<std::uint16_t>(len), timeout_ms);
}

int usbfs_get_report(libusb_device_handle *devh, unsigned char *data, int len, unsigned timeout_ms)
{
    return control(devh, HidRequest::GetReport, data, static_cast<std::uint16_t>(len), timeout_ms);
}
