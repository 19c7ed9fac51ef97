// SPDX-License-Identifier: MIT
// The exchange through the hidraw node of interface 0: the kernel's HID
// driver keeps the interface all along and carries the Feature reports, with
// the report ID byte first, so nothing is detached, claimed or handed back.
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <libusb.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "exchange/exchange.h"

namespace {

constexpr unsigned char REPORT_ID = 0x00;

// A Feature ioctl on the node, with the bound applied: the kernel's request
// cannot be cut short, so one that comes back after timeout_ms (0: none)
// counts as timed out all the same, whatever it brought. Returns the ioctl's
// result, or -1 with errno set.
int feature_ioctl(int fd, unsigned long request, unsigned char *buf, unsigned timeout_ms)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const int r = ::ioctl(fd, request, buf);
    const int err = errno;
    if (timeout_ms > 0 && Clock::now() - start > std::chrono::milliseconds(timeout_ms)) {
        errno = ETIMEDOUT;
        return -1;
    }
    errno = err;
    return r;
}

// The libusb code the usbfs path would report for this errno of a hidraw
// call, so that either path ends with the same status for the same fault.
int hidraw_code(int err)
{
    switch (err) {
    case EPIPE:
        return LIBUSB_ERROR_PIPE;
    case ENODEV:
    case ENOENT:
    case ESHUTDOWN:
        return LIBUSB_ERROR_NO_DEVICE;
    case EACCES:
    case EPERM:
        return LIBUSB_ERROR_ACCESS;
    case EBUSY:
        return LIBUSB_ERROR_BUSY;
    case ETIMEDOUT:
        return LIBUSB_ERROR_TIMEOUT;
    case EOVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    default:
        return LIBUSB_ERROR_IO;
    }
}

// The node sysfs gives dev's interface 0, into node ("" for none). One the
// driver has only just made is waited for, within the turn's bound, until
// udev is done with it; past the bound it is taken as it is, and its open
// says the rest. Returns 0, or LIBUSB_ERROR_NO_MEM when udev cannot start.
int node_of(libusb_device *dev, const Turn &turn, std::string &node, std::string &driver)
{
    for (;;) {
        Udev u;
        DeviceFacts facts;
        const int f = device_facts(u, dev, facts);
        if (f < 0)
            return f;
        node = facts.hidraw;
        driver = facts.driver;
        if (facts.hidraw_settled || stop_requested() || !turn_wait_left(turn))
            return 0;
    }
}

} // namespace

// The reader as a hidraw exchange holds it: its node, open. From the lookup
// of the node to its close the reader is this run's alone (the turn): a
// usbfs exchange before it may have had usbhid make a new one.
struct HidrawLink {
    static constexpr bool NEEDS_NODE = true;
    static constexpr bool TURN_ON_NODE = false;

    std::string node;
    int fd = -1;
    unsigned timeout_ms = 0;

    HidrawLink() = default;
    HidrawLink(const HidrawLink &) = delete;
    HidrawLink &operator=(const HidrawLink &) = delete;
    ~HidrawLink()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // Nothing is opened of the reader before its turn.
    int open(ExchangeState &, libusb_device *) { return 0; }
    int take(ExchangeState &x, Reached<HidrawLink> &r, Watcher *watcher);
    int set_report(unsigned char *data, int len);
    int get_report(unsigned char *data, int len);
    int give_back(ExchangeState &x);
    // Nothing is taken from a driver, so nothing is told after.
    void tell_once_back(ExchangeState &) {}
};

// The node found by the reader's port path, libusb's session ended (the
// exchange itself needs no libusb), and the node opened.
int HidrawLink::take(ExchangeState &x, Reached<HidrawLink> &r, Watcher *)
{
    std::string driver; // interface 0's, for what --verbose says
    int result = node_of(r.dev.get(), r.turn, node, driver);
    if (result < 0)
        return result;
    // The node was found by the reader's port path: one plugged in there
    // while it was looked for is another reader, whose turn this run does
    // not have.
    if (!sysfs_dir_still_shown(r.dev.get(), r.turn.dir)) {
        say_not_found(x);
        return x.looking ? NOT_THERE_YET : LIBUSB_ERROR_NO_DEVICE;
    }
    r.dev.reset();
    r.usb.reset();
    if (node.empty()) {
        // A reader that will never have an interface 0, nor so a node, is
        // taken as it is.
        if (x.looking && !r.never_interface_0)
            return NOT_THERE_YET;
        say(x, "No hidraw node for %s\n", r.spot.name);
        step_lines(x, explain_no_hidraw(r.spot.name, driver));
        return LIBUSB_ERROR_NO_DEVICE;
    }
    fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        // Gone between the lookup and the open: it may come back.
        if (x.looking && hidraw_code(err) == LIBUSB_ERROR_NO_DEVICE)
            return NOT_THERE_YET;
        // Only this path opens a node that udev named: say which, and why.
        say(x, "Cannot open %s: %s\n", node.c_str(), std::strerror(err));
        if ((err == EACCES || err == EPERM) && x.request.verbose)
            step_lines(x, explain_permission(node_access(node), true));
        else if (err == ENOENT)
            step(x, "sysfs names %s, but /dev does not have it: udev may not have made it yet", node.c_str());
        return hidraw_code(err);
    }
    timeout_ms = static_cast<unsigned>(x.request.timeout_ms);
    step(x, "opened %s", node.c_str());
    return 0;
}

int HidrawLink::set_report(unsigned char *data, int len)
{
    std::array<unsigned char, 1 + REPORT_MAX> buf{};
    if (len > REPORT_MAX)
        return LIBUSB_ERROR_INVALID_PARAM;
    buf[0] = REPORT_ID;
    std::memcpy(buf.data() + 1, data, static_cast<size_t>(len));
    const int r = feature_ioctl(fd, HIDIOCSFEATURE(1 + len), buf.data(), timeout_ms);
    return r < 0 ? hidraw_code(errno) : r - 1;
}

int HidrawLink::get_report(unsigned char *data, int len)
{
    std::array<unsigned char, 1 + REPORT_MAX> buf{};
    if (len > REPORT_MAX)
        return LIBUSB_ERROR_INVALID_PARAM;
    buf[0] = REPORT_ID;
    const int r = feature_ioctl(fd, HIDIOCGFEATURE(1 + len), buf.data(), timeout_ms);
    if (r < 0)
        return hidraw_code(errno);
    // The report follows its ID byte; a short one leaves the rest as it was.
    const int got = r - 1 < len ? r - 1 : len;
    if (got > 0)
        std::memcpy(data, buf.data() + 1, static_cast<size_t>(got));
    return got > 0 ? got : 0;
}

// The node closed: a reply line still to be finished on a stdout nobody
// reads must not keep the next run from the reader, whose turn goes next.
int HidrawLink::give_back(ExchangeState &x)
{
    if (fd < 0)
        return 0;
    ::close(fd);
    fd = -1;
    step(x, "closed %s", node.c_str());
    return 0;
}

const Transport HIDRAW{"hidraw", exchange_over<HidrawLink>};
