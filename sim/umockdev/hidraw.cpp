// SPDX-License-Identifier: MIT
// The Feature ioctls of a /dev/hidrawN node, carried out as usbhid carries
// them out for a hidraw user: as the driver's own control transfers to the
// device's model, with the interface left to the driver.
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "node.h"

namespace model {

namespace {

bool is_set_feature(unsigned long request) { return _IOC_NR(request) == _IOC_NR(HIDIOCSFEATURE(0)); }
bool is_get_feature(unsigned long request) { return _IOC_NR(request) == _IOC_NR(HIDIOCGFEATURE(0)); }

// How long usbhid waits for a Feature transfer before it gives up on it.
constexpr int KERNEL_LIMIT_MS = 5000;

// Completes the ioctl `ms` from now, from a thread of the bus's own: the
// kernel's Feature transfer blocks its caller until the reader answers.
void complete_later(Slot &s, UMockdevIoctlClient *client, GRef<UMockdevIoctlData> buf, int ms, glong ret, int err)
{
    UmockdevBus::Impl *bus = s.bus;
    GRef<UMockdevIoctlClient> c(UMOCKDEV_IOCTL_CLIENT(g_object_ref(client)));
    bus->later.emplace_back([bus, c = std::move(c), buf = std::move(buf), ms, ret, err]() mutable {
        std::unique_lock<std::mutex> lock(bus->mu);
        bus->cv.wait_for(lock, std::chrono::milliseconds(ms), [bus] { return bus->closing; });
        if (bus->closing)
            umockdev_ioctl_client_abort(c.get());
        else
            umockdev_ioctl_client_complete(c.get(), ret, err);
        c.reset();
        buf.reset();
    });
}

}  // namespace

void serve_hidraw(Slot &s, UMockdevIoctlClient *client, bool may_hold)
{
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    const bool feature = _IOC_TYPE(request) == 'H' && (is_set_feature(request) || is_get_feature(request));
    if (!feature) {
        refuse_unknown(s, client, request);
        return;
    }
    const bool set = is_set_feature(request);
    if (hold_if_due(s, client, set ? Op::Write : Op::Read, may_hold))
        return;

    // The buffer starts with the report ID. For report 0 usbhid does not
    // send that byte: the request is for the bytes after it, and the count
    // returned includes it.
    const std::size_t size = _IOC_SIZE(request);
    GRef<UMockdevIoctlData> buf = size > 0 ? resolve(umockdev_ioctl_client_get_arg(client), 0, size) : nullptr;
    if (!buf || static_cast<std::size_t>(buf->data_len) < size) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    const std::uint8_t id = buf->data[0];
    const std::size_t skip = id == 0 ? 1 : 0;
    Setup setup;
    setup.bmRequestType = set ? CLASS_INTERFACE_OUT : CLASS_INTERFACE_IN;
    setup.bRequest = set ? HID_SET_REPORT : HID_GET_REPORT;
    setup.wValue = static_cast<std::uint16_t>(FEATURE_REPORT_0 | id);
    setup.wIndex = 0;
    setup.wLength = static_cast<std::uint16_t>(size - skip);
    Bytes out;
    if (set)
        out.assign(buf->data + skip, buf->data + size);

    const TransferAnswer a = s.model->control(setup, out, now_ns(), true);
    if (s.model->gone() && !s.unlinked) {
        // Unplugged: the node goes, though an open one still answers ENODEV.
        ::unlink((s.bus->root + s.node).c_str());
        s.unlinked = true;
    }
    if (a.kind == TransferAnswer::Silent) {
        // The reader never answers: the kernel gives up after its limit.
        complete_later(s, client, std::move(buf), KERNEL_LIMIT_MS, -1, ETIMEDOUT);
        return;
    }
    int err = 0;
    if (a.kind == TransferAnswer::SubmitError)
        err = a.error;
    else if (a.kind == TransferAnswer::Never)
        err = ETIMEDOUT;  // the kernel gives up on a control transfer after about 5 s
    else if (a.status != 0)
        err = -a.status;
    glong ret = -1;
    if (err == 0 && set) {
        ret = static_cast<glong>(size);
    } else if (err == 0) {
        const std::size_t room = size - skip;
        const std::size_t n = a.data.size() < room ? a.data.size() : room;
        if (n > 0)
            std::memcpy(buf->data + skip, a.data.data(), n);
        ret = static_cast<glong>(n + skip);
    }
    if (a.delay_ms > 0)
        complete_later(s, client, std::move(buf), a.delay_ms, ret, err);
    else
        umockdev_ioctl_client_complete(client, ret, err);
}

}  // namespace model
