// SPDX-License-Identifier: MIT
#include "device.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include <libusb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "device_internal.h"
#include "utils.h"

namespace {

constexpr unsigned REPLY_PAUSE_MS = 500;
constexpr BYTE NAK = 0x15;

constexpr uint8_t REQTYPE_OUT = 0x21; // host to device, class, interface
constexpr uint8_t REQTYPE_IN = 0xa1;  // device to host, class, interface
constexpr uint8_t HID_GET_REPORT = 0x01;
constexpr uint8_t HID_SET_REPORT = 0x09;
constexpr uint16_t FEATURE_REPORT_0 = 0x0300; // report type Feature, report ID 0
constexpr uint16_t INTERFACE = 0;

// How long a SET_REPORT already on its way may still take once a stop is
// asked for. A stop never cuts a command short; only a reader that has
// stopped answering does.
constexpr std::chrono::milliseconds UNANSWERED_AFTER_STOP{500};
// How often a wait for the reader wakes up to look for a stop request that
// landed just before the wait began, or on libusb's thread.
constexpr long WAKE_UP_US = 100000;

// The one piece of state a signal handler may touch. Atomic rather than
// volatile sig_atomic_t: the handler may run on libusb's thread while the
// exchange reads the flag on its own.
std::atomic<int> stop_requested{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only touch a lock-free atomic");

struct DeviceListFree {
    void operator()(libusb_device **list) const { libusb_free_device_list(list, 1); }
};
using DeviceList = std::unique_ptr<libusb_device *[], DeviceListFree>;

struct HandleClose {
    void operator()(libusb_device_handle *h) const { libusb_close(h); }
};
using Handle = std::unique_ptr<libusb_device_handle, HandleClose>;

struct ConfigFree {
    void operator()(libusb_config_descriptor *c) const { libusb_free_config_descriptor(c); }
};

// Reports through stderr that the driver could not be given back.
int reattach(libusb_device_handle *devh)
{
    const int r = libusb_attach_kernel_driver(devh, INTERFACE);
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

// The two requests an exchange makes.
enum class Request : std::uint8_t { SetReport, GetReport };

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
int control(libusb_device_handle *devh, Request req, unsigned char *data, std::uint16_t len)
{
    std::array<unsigned char, LIBUSB_CONTROL_SETUP_SIZE + REPORT_MAX> buf{};
    if (len > buf.size() - LIBUSB_CONTROL_SETUP_SIZE)
        return LIBUSB_ERROR_INVALID_PARAM;
    const bool in = req == Request::GetReport;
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
        if (stop_requested && !cancelled) {
            if (!stop_seen)
                give_up = Clock::now() + grace;
            stop_seen = true;
            if (Clock::now() >= give_up) {
                libusb_cancel_transfer(t.get());
                cancelled = true;
            }
        }
        timeval wake_up{0, WAKE_UP_US};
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
    return control(static_cast<libusb_device_handle *>(devh), Request::SetReport, data, static_cast<uint16_t>(len));
}

int usb_get_report(void *devh, unsigned char *data, int len)
{
    return control(static_cast<libusb_device_handle *>(devh), Request::GetReport, data, static_cast<uint16_t>(len));
}

constexpr std::size_t LINE_LEN = 3 * REPORT_LEN + 1;

// One reply line, and how much of it has reached stdout. A stop can leave
// part of it unwritten; it is finished once the device has been handed back.
struct Line {
    std::array<char, LINE_LEN> text{};
    std::size_t written = LINE_LEN;

    bool pending() const { return written < text.size(); }
};

// Each byte as "%02x " and a line end. Done by table, as it runs once for
// every report of a reply that may not end.
void format_report(const unsigned char (&data)[REPORT_LEN], Line &line)
{
    hex_columns(data, REPORT_LEN, line.text.data());
    line.text.back() = '\n';
    line.written = 0;
}

// Waits until a non-blocking fd takes output again. With stoppable, a stop
// request ends the wait (EINTR); the wait wakes up now and then to look, as
// the signal may land on libusb's thread. Returns 0, EINTR, or the errno.
int wait_writable(int fd, bool stoppable)
{
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        if (stoppable && stop_requested)
            return EINTR;
        const int n = poll(&p, 1, stoppable ? static_cast<int>(WAKE_UP_US / 1000) : -1);
        if (n > 0)
            return 0;
        if (n < 0 && errno != EINTR)
            return errno;
    }
}

// Writes what is left of line straight to stdout's descriptor, after
// anything the caller left in stdout's buffer. A signal that interrupts a
// write on a full pipe interrupts no more than the wait. A non-blocking
// stdout is waited for, never given up on. With stoppable, a stop request
// ends the wait for a stdout that takes nothing (EINTR, the rest kept in
// line); without, only an error or the signal's default action does.
// Returns 0 once the line is out, EINTR, or the errno.
int write_out(Line &line, bool stoppable)
{
    if (line.written == 0 && std::fflush(stdout) != 0)
        return errno != 0 ? errno : EIO;
    const int fd = fileno(stdout);
    while (line.pending()) {
        if (stoppable && stop_requested)
            return EINTR;
        const ssize_t n = write(fd, line.text.data() + line.written, line.text.size() - line.written);
        if (n >= 0) {
            line.written += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (const int r = wait_writable(fd, stoppable))
                return r;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// A closed pipe means the reader has gone: stop quietly, as a filter does.
// Anything else is worth saying.
void report_output_error(int err)
{
    if (err != EPIPE)
        std::fprintf(stderr, "Cannot write output: %s\n", std::strerror(err));
}

void format_name(char *buf, size_t size, const libusb_device_descriptor &desc, libusb_device *dev)
{
    std::snprintf(buf, size, "vid_%04x:pid_%04x:bus_%d:device_%d", desc.idVendor, desc.idProduct,
                  libusb_get_bus_number(dev), libusb_get_device_address(dev));
}

// One line to whoever watches the exchange from outside. Best effort: the
// exchange goes on the same whether or not anyone reads it.
void note(int fd, std::string_view line)
{
    if (fd < 0)
        return;
    while (!line.empty()) {
        ssize_t n = send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = write(fd, line.data(), line.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        line.remove_prefix(static_cast<size_t>(n));
    }
}

void note_taken(int fd, libusb_device_handle *devh)
{
    if (fd < 0)
        return;
    libusb_device *dev = libusb_get_device(devh);
    char line[32];
    const int n =
        std::snprintf(line, sizeof line, "taken %d %d\n", libusb_get_bus_number(dev), libusb_get_device_address(dev));
    note(fd, std::string_view(line, static_cast<size_t>(n)));
}

} // namespace

BYTE lrc(const unsigned char *data, int len)
{
    BYTE x = 0;
    for (int i = 0; i < len; ++i)
        x ^= data[i];
    return x;
}

// The signature is the one other code has always called.
// cppcheck-suppress constParameter
int isNAK(unsigned char *data, int len)
{
    if (len < 1 || data[0] != NAK)
        return 0;
    for (int i = 1; i < len; ++i)
        if (data[i] != 0)
            return 0;
    return 1;
}

namespace {

// Whether a failed transfer is the stop's doing: one the stop cancelled, or
// one that could not be cut short and ended after the stop was asked for.
// Either way the stop is the news, not the transfer.
bool stopped(int r) { return r == LIBUSB_ERROR_INTERRUPTED || stop_requested != 0; }

// The exchange, with a reply line that a stop caught half printed left in
// held for the caller to finish. A stop request is looked at before the
// command (then nothing is sent), after it, and before each read; a transfer
// or a print it cuts short ends the exchange silently.
int exchange_holding(const ReportIo &io, unsigned char *cmd, int cmdlen, Line &held)
{
    if (stop_requested)
        return LIBUSB_ERROR_INTERRUPTED;

    for (int off = 0; off < cmdlen; off += CMD_MAX) {
        const int chunk = cmdlen - off < CMD_MAX ? cmdlen - off : CMD_MAX;
        const int r = io.set_report(io.dev, cmd + off, chunk);
        if (r < 0) {
            if (stopped(r))
                return LIBUSB_ERROR_INTERRUPTED;
            std::fputs("fail to write data.\n", stderr);
            return r;
        }
    }

    // The whole command is out: a stop that came during it needs no pause.
    if (stop_requested)
        return LIBUSB_ERROR_INTERRUPTED;
    msleep(REPLY_PAUSE_MS);

    unsigned char data[REPORT_LEN];
    for (;;) {
        if (stop_requested)
            return LIBUSB_ERROR_INTERRUPTED;
        // A short read leaves no stale bytes from the previous report.
        std::memset(data, 0, sizeof data);
        const int r = io.get_report(io.dev, data, REPORT_LEN);
        if (r < 0) {
            if (stopped(r))
                return LIBUSB_ERROR_INTERRUPTED;
            std::fputs("fail to read data.\n", stderr);
            return r;
        }
        format_report(data, held);
        if (const int err = write_out(held, true)) {
            if (err == EINTR)
                return LIBUSB_ERROR_INTERRUPTED;
            held.written = held.text.size();
            report_output_error(err);
            return -1;
        }
        if (isNAK(data, REPORT_LEN))
            return 0;
    }
}

// Finishes a reply line a stop cut short; only an output error or a
// signal's default action ends the wait. Returns 0, or -1 having said why.
int finish(Line &held)
{
    if (!held.pending())
        return 0;
    const int err = write_out(held, false);
    if (err == 0)
        return 0;
    report_output_error(err);
    return -1;
}

} // namespace

int exchange(const ReportIo &io, unsigned char *cmd, int cmdlen)
{
    Line held;
    const int r = exchange_holding(io, cmd, cmdlen, held);
    const int out = finish(held);
    return out < 0 ? out : r;
}

int sendcmd(libusb_device_handle *devh, unsigned char *cmd, int cmdlen)
{
    return exchange({usb_set_report, usb_get_report, devh}, cmd, cmdlen);
}

void clear_stop_request() { stop_requested = 0; }

namespace {

// The device the exchange is for: the first in list order whose name holds
// the selector, of those dev_may_take allows. Returns 0 (found is null when
// none matches) or the code of a descriptor that cannot be read.
int find_device(const char *devpath, libusb_device *const *list, libusb_device **found)
{
    *found = nullptr;
    for (ssize_t i = 0; list[i] != nullptr; ++i) {
        libusb_device *dev = list[i];
        libusb_device_descriptor desc;
        const int r = libusb_get_device_descriptor(dev, &desc);
        if (r < 0)
            return r;
        char devname[1024];
        format_name(devname, sizeof devname, desc, dev);
        if (std::strstr(devname, devpath) == nullptr)
            continue;
        const int may = dev_may_take(dev, desc);
        if (may < 0)
            return may;
        if (may == 1) {
            *found = dev;
            break;
        }
    }
    return 0;
}

// Calls use(dev) with the device the exchange is for (null when none
// matches) while the device list that holds it is alive, and returns what
// use returns; -1 for an empty selector, or the code of a failed lookup.
template <typename Use> int with_device(const char *devpath, Use &&use)
{
    if (devpath[0] == '\0')
        return -1;

    libusb_device **raw = nullptr;
    const ssize_t n = libusb_get_device_list(nullptr, &raw);
    if (n < 0)
        return static_cast<int>(n);
    DeviceList list(raw);

    libusb_device *dev = nullptr;
    const int r = find_device(devpath, list.get(), &dev);
    if (r < 0)
        return r;
    return use(dev);
}

} // namespace

int dev_locate(const char *devpath, DeviceSpot *spot)
{
    return with_device(devpath, [spot](libusb_device *dev) {
        if (dev == nullptr)
            return 0;
        libusb_device_descriptor desc;
        const int d = libusb_get_device_descriptor(dev, &desc);
        if (d < 0)
            return d;
        spot->bus = libusb_get_bus_number(dev);
        spot->address = libusb_get_device_address(dev);
        format_name(spot->name, sizeof spot->name, desc, dev);
        return 1;
    });
}

extern "C" void dev_request_stop(void) { stop_requested = 1; }

extern "C" int print_devs(int vid, int pid)
{
    UsbSession usb;
    if (usb.rc < 0)
        return usb.rc;

    libusb_device **raw = nullptr;
    const ssize_t n = libusb_get_device_list(nullptr, &raw);
    if (n < 0)
        return static_cast<int>(n);
    DeviceList list(raw);

    int out_err = 0;
    for (ssize_t i = 0; list[i] != nullptr && out_err == 0; ++i) {
        libusb_device *dev = list[i];
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(dev, &desc) < 0) {
            std::fputs("failed to get device descriptor", stderr);
            return -1;
        }
        const int product = pid == -1 ? desc.idProduct : pid;
        if (desc.idVendor != vid || desc.idProduct != product)
            continue;
        char name[1024];
        format_name(name, sizeof name, desc, dev);
        if (std::printf("%s\n", name) < 0)
            out_err = errno != 0 ? errno : EIO;
    }
    // Buffered lines only fail when flushed: check before calling it a success.
    if (out_err == 0 && (std::fflush(stdout) != 0 || std::ferror(stdout)))
        out_err = errno != 0 ? errno : EIO;
    if (out_err != 0) {
        report_output_error(out_err);
        return -1;
    }
    return 0;
}

int dev_may_take(libusb_device *dev, const libusb_device_descriptor &desc)
{
    // Taking interface 0 of a hub cuts off every device behind it.
    if (desc.bDeviceClass == LIBUSB_CLASS_HUB)
        return 0;
    // The cached descriptors answer without opening the device. An
    // unconfigured device has no interface 0: the claim will say so.
    libusb_config_descriptor *raw = nullptr;
    const int r = libusb_get_active_config_descriptor(dev, &raw);
    if (r == LIBUSB_ERROR_NOT_FOUND)
        return 1;
    if (r < 0)
        return r;
    const std::unique_ptr<libusb_config_descriptor, ConfigFree> config(raw);
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface &iface = config->interface[i];
        if (iface.num_altsetting < 1 || iface.altsetting[0].bInterfaceNumber != INTERFACE)
            continue;
        // A disk's or a camera's driver knows nothing of HID requests, and
        // detaching it loses the device until it is replugged.
        return iface.altsetting[0].bInterfaceClass == LIBUSB_CLASS_HID ? 1 : 0;
    }
    return 1;
}

extern "C" int dev_open(char *devpath, libusb_device_handle **devh)
{
    *devh = nullptr;
    return with_device(devpath, [devh](libusb_device *dev) {
        if (dev == nullptr)
            return 0;
        const int o = libusb_open(dev, devh);
        if (o < 0)
            *devh = nullptr;
        // The open handle holds its own reference to the device.
        return o < 0 ? o : 0;
    });
}

int dev_send_cmd_noting(char *devpath, unsigned char *cmd, int cmdlen, int note_fd)
{
    // The check byte needs at least one byte to stand in.
    if (cmdlen < 1)
        return -1;

    int result;
    Line held;
    {
        UsbSession usb;
        if (usb.rc < 0)
            return usb.rc;

        libusb_device_handle *raw = nullptr;
        result = dev_open(devpath, &raw);
        Handle devh(raw);
        if (result == 0 && !devh) {
            std::fprintf(stderr, "Device not found: %s\n", devpath);
            result = LIBUSB_ERROR_NO_DEVICE;
        }
        if (result == 0) {
            note_taken(note_fd, devh.get());
            InterfaceLease iface(devh.get());
            result = iface.take();
            if (result == 0) {
                cmd[cmdlen - 1] = lrc(cmd, cmdlen - 1);
                const int sent = exchange_holding({usb_set_report, usb_get_report, devh.get()}, cmd, cmdlen, held);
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
        if (devh)
            note(note_fd, "back\n");
    }
    // The device has its driver back; a reply line a stop caught half
    // printed is finished now, so no report read from the reader is lost.
    if (finish(held) < 0)
        result = -1;
    // Each request to stop ends one exchange.
    clear_stop_request();
    return result;
}

extern "C" int dev_send_cmd(char *devpath, unsigned char *cmd, int cmdlen)
{
    return dev_send_cmd_noting(devpath, cmd, cmdlen, -1);
}

extern "C" int dev_send_cmd_vid_pid(int pid, int vid, unsigned char *cmd, int cmdlen)
{
    char devpath[64] = {0};
    std::snprintf(devpath, sizeof devpath, "vid_%04x:pid_%04x", vid, pid);
    return dev_send_cmd(devpath, cmd, cmdlen);
}
