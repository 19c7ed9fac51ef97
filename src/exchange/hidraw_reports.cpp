// SPDX-License-Identifier: MIT
// Feature report 0 through a hidraw node: the kernel's HID driver carries
// it, with the report ID byte first.
#include "exchange/reports.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

#include <libusb.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>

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

} // namespace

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

int hidraw_set_report(int fd, unsigned char *data, int len, unsigned timeout_ms)
{
    std::array<unsigned char, 1 + REPORT_MAX> buf{};
    if (len > REPORT_MAX)
        return LIBUSB_ERROR_INVALID_PARAM;
    buf[0] = REPORT_ID;
    std::memcpy(buf.data() + 1, data, static_cast<size_t>(len));
    const int r = feature_ioctl(fd, HIDIOCSFEATURE(1 + len), buf.data(), timeout_ms);
    return r < 0 ? hidraw_code(errno) : r - 1;
}

int hidraw_get_report(int fd, unsigned char *data, int len, unsigned timeout_ms)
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
