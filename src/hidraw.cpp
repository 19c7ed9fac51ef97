// SPDX-License-Identifier: MIT
// The exchange through the hidraw node of interface 0: the kernel's HID
// driver keeps the interface all along and carries the Feature reports for
// us, so nothing is detached, claimed or handed back.
#include "device.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <libusb.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "exchange.h"
#include "hidraw.h"
#include "lookup.h"
#include "turn.h"

namespace {

constexpr unsigned char REPORT_ID = 0x00;

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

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

int set_feature(void *fd, unsigned char *data, int len)
{
    std::array<unsigned char, 1 + REPORT_MAX> buf{};
    if (len > REPORT_MAX)
        return LIBUSB_ERROR_INVALID_PARAM;
    buf[0] = REPORT_ID;
    std::memcpy(buf.data() + 1, data, static_cast<size_t>(len));
    const int r = ::ioctl(*static_cast<int *>(fd), HIDIOCSFEATURE(1 + len), buf.data());
    return r < 0 ? hidraw_code(errno) : r - 1;
}

int get_feature(void *fd, unsigned char *data, int len)
{
    std::array<unsigned char, 1 + REPORT_MAX> buf{};
    if (len > REPORT_MAX)
        return LIBUSB_ERROR_INVALID_PARAM;
    buf[0] = REPORT_ID;
    const int r = ::ioctl(*static_cast<int *>(fd), HIDIOCGFEATURE(1 + len), buf.data());
    if (r < 0)
        return hidraw_code(errno);
    // The report follows its ID byte; a short one leaves the rest as it was.
    const int got = r - 1 < len ? r - 1 : len;
    if (got > 0)
        std::memcpy(data, buf.data() + 1, static_cast<size_t>(got));
    return got > 0 ? got : 0;
}

// What the hidraw path keeps between finding the device and the exchange:
// its name, and the node sysfs gave its interface 0 then.
struct Located {
    DeviceSpot spot;
    std::string node;
    // From the lookup of the node to its close the reader is this run's
    // alone: a usbfs exchange before it may have had usbhid make a new one.
    Turn turn;
};

int locate_found(libusb_device *dev, void *ctx)
{
    auto &found = *static_cast<Located *>(ctx);
    const int r = device_spot(dev, found.spot);
    if (r < 0)
        return r;
    const int t = turn_take(found.turn, open_sysfs_dir(dev), found.spot.name);
    if (t < 0)
        return t;
    // A node the driver has only just made is waited for, within the turn's
    // bound, until udev is done with it; past the bound it is taken as it
    // is, and its open says the rest.
    for (;;) {
        DeviceFacts facts;
        const int f = device_facts(dev, facts);
        if (f < 0)
            return f;
        found.node = facts.hidraw;
        if (facts.hidraw_settled || stop_requested() || !turn_wait_left(found.turn))
            return 0;
    }
}

// Opens the node of interface 0 and runs the exchange through its Feature
// ioctls. Returns the exchange's result, or the code of a node that has gone
// or cannot be opened.
int run_hidraw(void *ctx, unsigned char *cmd, int cmdlen, ReplyLine &held)
{
    auto &found = *static_cast<Located *>(ctx);
    if (found.node.empty()) {
        std::fprintf(stderr, "No hidraw node for %s\n", found.spot.name);
        return LIBUSB_ERROR_NO_DEVICE;
    }
    int result;
    {
        const Fd fd(::open(found.node.c_str(), O_RDWR | O_CLOEXEC));
        if (fd.fd < 0) {
            // Only this path opens a node that udev named: say which, and why.
            const int err = errno;
            std::fprintf(stderr, "Cannot open %s: %s\n", found.node.c_str(), std::strerror(err));
            return hidraw_code(err);
        }
        int raw = fd.fd;
        result = framed_exchange({set_feature, get_feature, &raw}, cmd, cmdlen, held);
    }
    // The node is closed: a reply line still to be finished on a stdout
    // nobody reads must not keep the next run from the reader.
    found.turn.release();
    return result;
}

} // namespace

int hidraw_send(const Target &target, unsigned char *cmd, int cmdlen)
{
    // The exchange itself needs no libusb.
    Located found;
    return send_framed(target, cmd, cmdlen, {locate_found, run_hidraw, false, &found});
}

extern "C" int dev_send_cmd_hidraw(char *devpath, unsigned char *cmd, int cmdlen)
{
    // A selector is what these have to go by: none is refused, as dev_open
    // refuses it.
    if (devpath == nullptr)
        return -1;
    Target target;
    target.selector = devpath;
    return hidraw_send(target, cmd, cmdlen);
}
