// SPDX-License-Identifier: MIT
// The usbfs ioctls of a /dev/bus/usb node, answered by the device's model.
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "node.h"

namespace model {

namespace {

// One ioctl, read from the caller once: what it asks, and which operation
// of the scenario it is, if any.
struct Call {
    unsigned long request = 0;
    UMockdevIoctlData *arg = nullptr;
    GRef<UMockdevIoctlData> data;    // the argument, as the request's struct
    GRef<UMockdevIoctlData> buffer;  // SUBMITURB: setup packet and payload
    std::optional<Op> op;
    int ifno = 0;
    int code = 0;  // USBDEVFS_IOCTL: the request to the interface's driver
    std::uint8_t urb_type = 0;
    int length = 0;  // SUBMITURB: buffer_length
    Setup setup;
};

Call decode(UMockdevIoctlClient *client)
{
    Call c;
    c.request = umockdev_ioctl_client_get_request(client);
    c.arg = umockdev_ioctl_client_get_arg(client);
    switch (c.request) {
    case USBDEVFS_GET_CAPABILITIES: c.data = resolve(c.arg, 0, sizeof(std::uint32_t)); break;
    case USBDEVFS_GETDRIVER:
        c.data = resolve(c.arg, 0, sizeof(usbdevfs_getdriver));
        c.ifno = static_cast<int>(read_at<unsigned>(c.data.get(), offsetof(usbdevfs_getdriver, interface)));
        c.op = Op::DriverQuery;
        break;
    case USBDEVFS_IOCTL:
        c.data = resolve(c.arg, 0, sizeof(usbdevfs_ioctl));
        c.ifno = read_at<int>(c.data.get(), offsetof(usbdevfs_ioctl, ifno));
        c.code = read_at<int>(c.data.get(), offsetof(usbdevfs_ioctl, ioctl_code));
        if (c.code == static_cast<int>(USBDEVFS_DISCONNECT))
            c.op = Op::Detach;
        else if (c.code == static_cast<int>(USBDEVFS_CONNECT))
            c.op = Op::Attach;
        break;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
        c.data = resolve(c.arg, 0, sizeof(unsigned));
        c.ifno = static_cast<int>(read_at<unsigned>(c.data.get(), 0));
        c.op = c.request == USBDEVFS_CLAIMINTERFACE ? Op::Claim : Op::Release;
        break;
    case USBDEVFS_SUBMITURB:
        c.data = resolve(c.arg, 0, sizeof(usbdevfs_urb));
        c.urb_type = read_at<std::uint8_t>(c.data.get(), offsetof(usbdevfs_urb, type));
        c.length = read_at<int>(c.data.get(), offsetof(usbdevfs_urb, buffer_length));
        if (c.data && c.length >= 8)
            c.buffer = resolve(c.data.get(), offsetof(usbdevfs_urb, buffer), static_cast<std::size_t>(c.length));
        if (c.buffer && c.buffer->data_len >= 8) {
            c.setup = parse_setup(c.buffer->data);
            const Request r = classify(c.setup);
            if (r == Request::SetReport)
                c.op = Op::Write;
            else if (r == Request::GetReport)
                c.op = Op::Read;
        }
        break;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        // The argument points at the caller's URB pointer.
        c.data = resolve(c.arg, 0, sizeof(void *));
        break;
    default: break;
    }
    return c;
}

void complete_call(UMockdevIoctlClient *client, const CallAnswer &a)
{
    umockdev_ioctl_client_complete(client, a.ret, a.ret < 0 ? a.error : 0);
}

// The reader's answer to a URB that `who` submitted: queued to be reaped,
// or the errno its submit fails with.
int answer_urb(Slot &s, int who, Call &c)
{
    const bool in = device_to_host(c.setup);
    const std::size_t room = static_cast<std::size_t>(c.length) - 8;
    const std::size_t payload = room < c.setup.wLength ? room : c.setup.wLength;
    std::uint8_t *const data = c.buffer->data + 8;
    Bytes out;
    if (!in)
        out.assign(data, data + payload);

    TransferAnswer a = s.model->control(c.setup, out, now_ns(), false, who);
    if (a.kind == TransferAnswer::SubmitError)
        return a.error;
    if (a.kind == TransferAnswer::Never || a.kind == TransferAnswer::Silent) {
        (a.kind == TransferAnswer::Never ? s.never : s.silent).push_back({who, std::move(c.data)});
        return 0;
    }
    int actual = static_cast<int>(payload);
    if (in) {
        const std::size_t n = a.data.size() < payload ? a.data.size() : payload;
        if (n > 0)
            std::memcpy(data, a.data.data(), n);
        actual = static_cast<int>(n);
    }
    if (a.status != 0)
        actual = 0;
    write_at<int>(c.data.get(), offsetof(usbdevfs_urb, status), a.status);
    write_at<int>(c.data.get(), offsetof(usbdevfs_urb, actual_length), actual);
    s.ready.push_back({who, std::move(c.data), now_ns() + std::int64_t{a.delay_ms} * 1000000});
    return 0;
}

void submit_urb(Slot &s, UMockdevIoctlClient *client, Call &c, bool may_hold)
{
    if (!c.data || c.urb_type != USBDEVFS_URB_TYPE_CONTROL || c.length < 8) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    if (!c.buffer || c.buffer->data_len < 8) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    const int who = client_of(client);
    if (may_hold && c.op && s.model->next_hold_accepts(*c.op)) {
        // The reader has the URB and has not answered it yet: the submit
        // returns, and let_go answers it as any other. (A discard meanwhile
        // is refused, as for a URB that has completed.)
        auto held = std::make_shared<Call>(std::move(c));
        s.bus->held_slot = &s;
        s.bus->held_answer = [&s, who, held] { answer_urb(s, who, *held); };
        s.bus->cv.notify_all();
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
    }
    const int error = answer_urb(s, who, c);
    umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
}

void reap_urb(Slot &s, UMockdevIoctlClient *client, const Call &c)
{
    const int who = client_of(client);
    const std::int64_t now = now_ns();
    auto it = s.ready.begin();
    while (it != s.ready.end() && (it->client != who || it->due_ns > now))
        ++it;
    if (it == s.ready.end()) {
        // The emulated node always polls ready, so libusb asks again at
        // once while a URB is outstanding: slow that down to a millisecond.
        if (!s.ready.empty() || !s.silent.empty() || !s.never.empty() || s.bus->held_slot == &s)
            g_usleep(1000);
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return;
    }
    GRef<UMockdevIoctlData> urb = std::move(it->data);
    s.ready.erase(it);
    // The caller's URB pointer gets the address of the URB it submitted.
    if (!c.data || !umockdev_ioctl_data_set_ptr(c.data.get(), 0, urb.get())) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    umockdev_ioctl_client_complete(client, 0, 0);
}

// Completes a discarded URB as the kernel does: no data, status -ENOENT,
// ready to be reaped at once.
void complete_discarded(Slot &s, Urb urb)
{
    write_at<int>(urb.data.get(), offsetof(usbdevfs_urb, status), -ENOENT);
    write_at<int>(urb.data.get(), offsetof(usbdevfs_urb, actual_length), 0);
    urb.due_ns = 0;
    s.model->discarded(urb.client, now_ns());
    s.ready.push_back(std::move(urb));
}

// A URB that never completes is a hung device: the discard is accepted,
// as the kernel accepts it, and the URB still never comes back. One the
// reader has not answered yet (silent, or late and not yet due) completes
// as discarded. A URB that has completed can no longer be discarded.
void discard_urb(Slot &s, UMockdevIoctlClient *client, const Call &c)
{
    const auto addr = read_at<gulong>(c.arg, 0);
    const int who = client_of(client);
    auto is_it = [&](const Urb &urb) { return urb.client == who && urb.data->client_addr == addr; };
    for (const Urb &urb : s.never) {
        if (is_it(urb)) {
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
    }
    for (auto it = s.silent.begin(); it != s.silent.end(); ++it) {
        if (is_it(*it)) {
            Urb urb = std::move(*it);
            s.silent.erase(it);
            complete_discarded(s, std::move(urb));
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
    }
    const std::int64_t now = now_ns();
    for (auto it = s.ready.begin(); it != s.ready.end(); ++it) {
        if (is_it(*it) && it->due_ns > now) {
            Urb urb = std::move(*it);
            s.ready.erase(it);
            complete_discarded(s, std::move(urb));
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
    }
    umockdev_ioctl_client_complete(client, -1, EINVAL);
}

// Answers the call c, read from client; the bus mutex is held.
void serve_call(Slot &s, UMockdevIoctlClient *client, Call &c, bool may_hold)
{
    const bool accepted = c.request == USBDEVFS_SUBMITURB && c.op && s.model->next_hold_accepts(*c.op);
    if (!accepted && hold_if_due(s, client, c.op, may_hold))
        return;

    const std::int64_t t = now_ns();
    const int who = client_of(client);
    switch (c.request) {
    case USBDEVFS_GET_CAPABILITIES:
        write_at<std::uint32_t>(c.data.get(), 0, 0);
        umockdev_ioctl_client_complete(client, 0, 0);
        break;
    case USBDEVFS_GETDRIVER: {
        const CallAnswer a = s.model->get_driver(who, c.ifno, t);
        if (a.ret == 0 && c.data) {
            char *name = reinterpret_cast<char *>(c.data->data + offsetof(usbdevfs_getdriver, driver));
            std::snprintf(name, USBDEVFS_MAXDRIVERNAME + 1, "%s", a.driver.c_str());
        }
        complete_call(client, a);
        break;
    }
    case USBDEVFS_IOCTL:
        if (c.op == Op::Detach)
            complete_call(client, s.model->disconnect(who, c.ifno, t));
        else if (c.op == Op::Attach)
            complete_call(client, s.model->connect(who, c.ifno, t));
        else
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
        break;
    case USBDEVFS_CLAIMINTERFACE: complete_call(client, s.model->claim(who, c.ifno, t)); break;
    case USBDEVFS_RELEASEINTERFACE: complete_call(client, s.model->release(who, c.ifno, t)); break;
    case USBDEVFS_SUBMITURB: submit_urb(s, client, c, may_hold); break;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: reap_urb(s, client, c); break;
    case USBDEVFS_DISCARDURB: discard_urb(s, client, c); break;
    case USBDEVFS_DISCONNECT_CLAIM:
        // Too new for the tool's way of working; libusb falls back.
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        break;
    default: refuse_unknown(s, client, c.request); break;
    }
}

}  // namespace

void serve_usbfs(Slot &s, UMockdevIoctlClient *client, bool may_hold)
{
    Call c = decode(client);
    serve_call(s, client, c, may_hold);
}

void on_usbfs_ioctl(Slot &s, UMockdevIoctlClient *client)
{
    // The caller's memory is read before the bus is locked. A caller killed
    // in the middle of its ioctl never sends it, and while a copy of its
    // file (a raw clone's) keeps its connection open the read waits for as
    // long as that copy lives: the bus stays free for the test meanwhile.
    Call c = decode(client);
    const std::lock_guard<std::mutex> lock(s.bus->mu);
    sweep_closed(s);
    serve_call(s, client, c, true);
    sync_driver_link(s);
}

}  // namespace model
