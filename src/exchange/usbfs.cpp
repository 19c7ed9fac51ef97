// SPDX-License-Identifier: MIT
// The exchange over usbfs: the reader opened through libusb, interface 0
// taken from its kernel driver for the length of the exchange and given
// back whatever path leaves it, and Feature report 0 moved by HID class
// control transfers on the claimed interface.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>

#include <libusb.h>

#include "exchange/exchange.h"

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
int usbfs_set_report(libusb_device_handle *devh, unsigned char *data, int len, unsigned timeout_ms)
{
    return control(devh, HidRequest::SetReport, data, static_cast<std::uint16_t>(len), timeout_ms);
}

int usbfs_get_report(libusb_device_handle *devh, unsigned char *data, int len, unsigned timeout_ms)
{
    return control(devh, HidRequest::GetReport, data, static_cast<std::uint16_t>(len), timeout_ms);
}

struct HandleClose {
    void operator()(libusb_device_handle *h) const { libusb_close(h); }
};
using Handle = std::unique_ptr<libusb_device_handle, HandleClose>;

// Says when the driver could not be given back. detached: whether a
// driver had held the interface before.
int reattach(ExchangeState &x, libusb_device_handle *devh, bool detached)
{
    const int r = libusb_attach_kernel_driver(devh, INTERFACE);
    // No line end, deliberately: scripts match the message byte for byte.
    if (r < 0)
        say(x, "Fail to re-attach kernel driver with code %d", r);
    if (r == LIBUSB_ERROR_NOT_FOUND && !detached)
        step(x, "gave interface 0 back, but no driver took it: none was bound to it before, so this is harmless");
    else if (r < 0)
        step(x, "gave interface 0 back, but no driver took it: %s", result_words(r));
    else
        step(x, "gave interface 0 back");
    return r;
}

// The driver's name for what --verbose says, "" where sysfs does not show.
std::string driver_of(const ExchangeState &x, libusb_device *dev, const Turn &turn)
{
    if (!x.request.verbose || turn.on_node)
        return "";
    Udev u;
    DeviceFacts facts;
    device_facts(u, dev, facts);
    return facts.driver;
}

// The files libusb waits on for the transfers of open devices: its poll set's
// files that wait for POLLOUT.
std::vector<int> device_files()
{
    std::vector<int> fds;
    const libusb_pollfd **all = libusb_get_pollfds(nullptr);
    for (std::size_t i = 0; all != nullptr && all[i] != nullptr; ++i)
        if ((all[i]->events & POLLOUT) != 0)
            fds.push_back(all[i]->fd);
    libusb_free_pollfds(all);
    return fds;
}

// Opens dev as libusb_open does, and finds the usbfs file libusb opened for
// it, the one device file that is new, into file (-1 if none is): a child
// forked without exec must close its copy, which would keep the claim of
// interface 0 after the caller is gone.
int open_device(libusb_device *dev, libusb_device_handle **handle, int &file)
{
    const OpeningAlone alone;
    const std::vector<int> before = device_files();
    const int r = libusb_open(dev, handle);
    if (r < 0)
        return r;
    file = -1;
    for (const int fd : device_files()) {
        if (std::find(before.begin(), before.end(), fd) == before.end()) {
            file = fd;
            break;
        }
    }
    return 0;
}

} // namespace

// The reader as a usbfs exchange holds it: its open handle, the file of
// libusb's that a forked child closes, and interface 0, taken from the
// kernel driver for the length of the exchange. Whatever path leaves the
// exchange, the driver is offered the interface back: a claimed interface
// is released and re-attached, and a driver that was detached but never
// claimed from is re-attached too.
struct UsbfsLink {
    static constexpr bool NEEDS_NODE = false;
    static constexpr bool TURN_ON_NODE = true;

    Handle devh;
    // Forgotten before the handle closes the file.
    ClosedInChild usbfs_in_child;
    int usbfs_file = -1; // libusb's file of the node, -1 where not known
    std::string node;    // the usbfs node, as --verbose names it
    unsigned timeout_ms = 0;
    bool detached = false;
    bool claimed = false;
    // Whether the claim failed as another program had claimed interface 0.
    bool claim_busy = false;

    UsbfsLink() = default;
    UsbfsLink(const UsbfsLink &) = delete;
    UsbfsLink &operator=(const UsbfsLink &) = delete;
    ~UsbfsLink() { usbfs_in_child.forget(); }

    int open(ExchangeState &x, libusb_device *dev);
    int take(ExchangeState &x, Reached<UsbfsLink> &r, Watcher *watcher);
    int set_report(unsigned char *data, int len) { return usbfs_set_report(devh.get(), data, len, timeout_ms); }
    int get_report(unsigned char *data, int len) { return usbfs_get_report(devh.get(), data, len, timeout_ms); }
    int give_back(ExchangeState &x);
    void tell_once_back(ExchangeState &x);
};

int UsbfsLink::open(ExchangeState &x, libusb_device *dev)
{
    libusb_device_handle *opened = nullptr;
    int file = -1;
    const int result = open_device(dev, &opened, file);
    if (result < 0) {
        // Gone between the lookup and the open: it may come back.
        if (x.looking && result == LIBUSB_ERROR_NO_DEVICE)
            return NOT_THERE_YET;
        // Only returned; --verbose says why.
        if (result == LIBUSB_ERROR_ACCESS && x.request.verbose)
            step_lines(x, explain_permission(node_access(usbfs_node(dev)), false));
        else
            step(x, "could not open %s: %s", usbfs_node(dev).c_str(), result_words(result));
        return result;
    }
    devh.reset(opened);
    usbfs_in_child.keep(file);
    usbfs_file = file;
    node = usbfs_node(dev);
    timeout_ms = static_cast<unsigned>(x.request.timeout_ms);
    step(x, "opened %s", node.c_str());
    return 0;
}

// Tells the watcher, then detaches an active kernel driver and claims.
// Returns 0 or the code.
int UsbfsLink::take(ExchangeState &x, Reached<UsbfsLink> &r, Watcher *watcher)
{
    // The watcher gets a copy of the turn's file, so that a run killed
    // while it holds interface 0 keeps the reader until it is handed back;
    // the directory also tells it this device from any later one.
    watcher_taken(watcher, r.spot.bus, r.spot.address, r.turn.dir, r.turn.on_node);
    std::string driver = driver_of(x, r.dev.get(), r.turn);
    if (driver.empty())
        driver = "the kernel driver";
    int result = libusb_kernel_driver_active(devh.get(), INTERFACE);
    if (result < 0) {
        step(x, "could not ask which driver has interface 0: %s", result_words(result));
        return result;
    }
    if (result == 1) {
        result = libusb_detach_kernel_driver(devh.get(), INTERFACE);
        if (result < 0) {
            step(x, "could not detach %s: %s", driver.c_str(), result_words(result));
            return result;
        }
        detached = true;
        step(x, "detached %s", driver.c_str());
    }
    result = libusb_claim_interface(devh.get(), INTERFACE);
    if (result < 0) {
        // Who holds the node is told once the device is back.
        claim_busy = result == LIBUSB_ERROR_BUSY;
        if (claim_busy && x.request.verbose)
            step(x, "%s", CLAIMED_TEXT);
        else
            step(x, "could not claim interface 0: %s", result_words(result));
        return result;
    }
    claimed = true;
    step(x, "claimed interface 0");
    return 0;
}

// Releases and re-attaches. After a claim the re-attach is made whether or
// not a driver was detached: its result tells whether one took the
// interface back. Returns that result, or 0 when there was nothing to do.
int UsbfsLink::give_back(ExchangeState &x)
{
    if (claimed)
        libusb_release_interface(devh.get(), INTERFACE);
    const int r = claimed || detached ? reattach(x, devh.get(), detached) : 0;
    claimed = detached = false;
    return r;
}

// With --verbose, after a claim another program's held: which process holds
// the node. Looked for only with the device back and the turn let go, as
// the look goes through every process's files, and never once a stop has
// been asked for, which also cuts it short.
void UsbfsLink::tell_once_back(ExchangeState &x)
{
    if (!claim_busy || !x.request.verbose || stop_requested())
        return;
    const std::vector<std::string> holders = node_holders(node, usbfs_file, stop_requested);
    if (!stop_requested())
        step(x, "%s", claimed_holders_text(node, holders).c_str());
}

int sendcmd(libusb_device_handle *devh, unsigned char *cmd, int cmdlen)
{
    InFlight *run = in_flight_here();
    if (run == nullptr)
        return -1;
    UsbfsLink link;
    link.timeout_ms = static_cast<unsigned>(run->x.request.timeout_ms);
    link.devh.reset(devh);
    const int r = write_pause_read(*run, link, cmd, cmdlen);
    // The handle is the caller's.
    static_cast<void>(link.devh.release());
    return r;
}

const Transport USBFS{"usbfs", exchange_over<UsbfsLink>};
