#include "umockdev_testbed.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <stdexcept>

namespace model {

namespace {

// The device descriptor and the whole configuration: one HID interface with
// an interrupt IN endpoint, as a reader of this kind has.
std::vector<std::uint8_t> descriptors(const Device &d)
{
    return {
        // device
        0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x08,
        static_cast<std::uint8_t>(d.vid & 0xff), static_cast<std::uint8_t>(d.vid >> 8),
        static_cast<std::uint8_t>(d.pid & 0xff), static_cast<std::uint8_t>(d.pid >> 8),
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
        // configuration, 34 bytes in all
        0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
        // interface 0: HID, no subclass, no protocol
        0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00,
        // HID 1.11 with a 32-byte report descriptor
        0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x20, 0x00,
        // endpoint 0x81, interrupt, 8 bytes, every 10 ms
        0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0a,
    };
}

std::string node_of(const Device &d)
{
    std::array<char, 64> buf{};
    std::snprintf(buf.data(), buf.size(), "/dev/bus/usb/%03d/%03d", d.bus, d.address);
    return buf.data();
}

struct GObjectUnref {
    void operator()(gpointer p) const
    {
        if (p != nullptr)
            g_object_unref(p);
    }
};
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError *e) const { g_error_free(e); }
};

template <typename T>
T read_at(const UMockdevIoctlData *d, std::size_t off)
{
    T v{};
    if (d != nullptr && off + sizeof v <= static_cast<std::size_t>(d->data_len))
        std::memcpy(&v, d->data + off, sizeof v);
    return v;
}

template <typename T>
void write_at(UMockdevIoctlData *d, std::size_t off, T v)
{
    if (d != nullptr && off + sizeof v <= static_cast<std::size_t>(d->data_len))
        std::memcpy(d->data + off, &v, sizeof v);
}

}  // namespace

std::int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string umockdev_description(const Device &d, std::size_t order)
{
    // libusb lists devices in the reverse order of their sysfs paths, so each
    // device sits behind its own host controller, numbered to give the list
    // order the scenario means. The port keeps the sysfs names apart.
    std::string s;
    std::array<char, 256> line{};
    std::snprintf(line.data(), line.size(), "P: /devices/pci0000:00/0000:00:%02zx.0/usb%d/%d-%zu\n", order, d.bus,
                  d.bus, order + 1);
    s += line.data();
    std::snprintf(line.data(), line.size(), "N: bus/usb/%03d/%03d\n", d.bus, d.address);
    s += line.data();
    s += "E: DEVNAME=" + node_of(d) + "\n";
    s += "E: DEVTYPE=usb_device\nE: DRIVER=usb\nE: SUBSYSTEM=usb\n";
    std::snprintf(line.data(), line.size(), "A: busnum=%d\\n\nA: devnum=%d\\n\n", d.bus, d.address);
    s += line.data();
    s += "A: speed=12\\n\nA: bConfigurationValue=1\\n\nA: bNumConfigurations=1\\n\n";
    s += "H: descriptors=";
    for (std::uint8_t b : descriptors(d)) {
        std::snprintf(line.data(), line.size(), "%02X", b);
        s += line.data();
    }
    s += "\n";
    return s;
}

// ---- The ioctl handler -------------------------------------------------------

struct Slot {
    UmockdevBus::Impl *bus = nullptr;
    std::size_t index = 0;
    std::unique_ptr<DeviceModel> model;
    GRef<UMockdevIoctlBase> handler;
    std::deque<GRef<UMockdevIoctlData>> ready;    // completed URBs, to be reaped
    std::vector<GRef<UMockdevIoctlData>> never;   // URBs that never complete
};

struct UmockdevBus::Impl {
    GRef<UMockdevTestbed> testbed;
    std::vector<std::unique_ptr<Slot>> slots;
    mutable std::mutex mu;
    std::condition_variable cv;
    Slot *held_slot = nullptr;
    GRef<UMockdevIoctlClient> held_client;
    std::vector<std::string> unknown;
};

namespace {

GRef<UMockdevIoctlData> resolve(UMockdevIoctlData *d, std::size_t off, std::size_t len)
{
    GError *raw = nullptr;
    UMockdevIoctlData *r = umockdev_ioctl_data_resolve(d, off, len, &raw);
    std::unique_ptr<GError, GErrorFree> err(raw);
    return GRef<UMockdevIoctlData>(r);
}

void complete_call(UMockdevIoctlClient *client, const CallAnswer &a)
{
    umockdev_ioctl_client_complete(client, a.ret, a.ret < 0 ? a.error : 0);
}

// Which scenario operation a request is, for holding it; Open for none.
Op op_of(unsigned long request, UMockdevIoctlData *arg, bool &is_op)
{
    is_op = true;
    switch (request) {
    case USBDEVFS_GETDRIVER: return Op::DriverQuery;
    case USBDEVFS_CLAIMINTERFACE: return Op::Claim;
    case USBDEVFS_RELEASEINTERFACE: return Op::Release;
    case USBDEVFS_IOCTL: {
        GRef<UMockdevIoctlData> cmd = resolve(arg, 0, sizeof(usbdevfs_ioctl));
        const int code = read_at<int>(cmd.get(), offsetof(usbdevfs_ioctl, ioctl_code));
        if (code == static_cast<int>(USBDEVFS_DISCONNECT))
            return Op::Detach;
        if (code == static_cast<int>(USBDEVFS_CONNECT))
            return Op::Attach;
        break;
    }
    case USBDEVFS_SUBMITURB: {
        GRef<UMockdevIoctlData> urb = resolve(arg, 0, sizeof(usbdevfs_urb));
        const int len = read_at<int>(urb.get(), offsetof(usbdevfs_urb, buffer_length));
        if (len >= 8) {
            // The same length as submit_urb asks for: a pointer is resolved once.
            GRef<UMockdevIoctlData> buf =
                resolve(urb.get(), offsetof(usbdevfs_urb, buffer), static_cast<std::size_t>(len));
            if (buf && buf->data_len >= 8)
                return (parse_setup(buf->data).bmRequestType & 0x80) != 0 ? Op::Read : Op::Write;
        }
        break;
    }
    default: break;
    }
    is_op = false;
    return Op::Open;
}

void submit_urb(Slot &s, UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    GRef<UMockdevIoctlData> urb = resolve(arg, 0, sizeof(usbdevfs_urb));
    const auto type = read_at<std::uint8_t>(urb.get(), offsetof(usbdevfs_urb, type));
    const int len = read_at<int>(urb.get(), offsetof(usbdevfs_urb, buffer_length));
    if (!urb || type != USBDEVFS_URB_TYPE_CONTROL || len < 8) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    GRef<UMockdevIoctlData> buf = resolve(urb.get(), offsetof(usbdevfs_urb, buffer), static_cast<std::size_t>(len));
    if (!buf || buf->data_len < 8) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    const Setup setup = parse_setup(buf->data);
    const bool in = (setup.bmRequestType & 0x80) != 0;
    const std::size_t payload = len - 8u < setup.wLength ? len - 8u : setup.wLength;
    Bytes out;
    if (!in)
        out.assign(buf->data + 8, buf->data + 8 + payload);

    TransferAnswer a = s.model->control(setup, out, now_ns());
    if (a.kind == TransferAnswer::SubmitError) {
        umockdev_ioctl_client_complete(client, -1, a.error);
        return;
    }
    if (a.kind == TransferAnswer::Never) {
        s.never.push_back(std::move(urb));
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
    }
    int actual = static_cast<int>(payload);
    if (in) {
        const std::size_t n = a.data.size() < payload ? a.data.size() : payload;
        if (n > 0)
            std::memcpy(buf->data + 8, a.data.data(), n);
        actual = static_cast<int>(n);
    }
    if (a.status != 0)
        actual = 0;
    write_at<int>(urb.get(), offsetof(usbdevfs_urb, status), a.status);
    write_at<int>(urb.get(), offsetof(usbdevfs_urb, actual_length), actual);
    s.ready.push_back(std::move(urb));
    umockdev_ioctl_client_complete(client, 0, 0);
}

void reap_urb(Slot &s, UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    if (s.ready.empty()) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return;
    }
    GRef<UMockdevIoctlData> urb = std::move(s.ready.front());
    s.ready.pop_front();
    // The argument points at the caller's URB pointer, which gets the
    // address of the URB it submitted.
    GRef<UMockdevIoctlData> slot = resolve(arg, 0, sizeof(void *));
    if (!slot || !umockdev_ioctl_data_set_ptr(slot.get(), 0, urb.get())) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    umockdev_ioctl_client_complete(client, 0, 0);
}

// A URB that never completes is a hung device: the discard is accepted,
// as the kernel accepts it, and the URB still never comes back. A URB that
// has completed can no longer be discarded.
void discard_urb(Slot &s, UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    const auto addr = read_at<gulong>(arg, 0);
    for (const GRef<UMockdevIoctlData> &urb : s.never) {
        if (urb->client_addr == addr) {
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
    }
    umockdev_ioctl_client_complete(client, -1, EINVAL);
}

// Answers one request; the bus mutex is held.
void serve(Slot &s, UMockdevIoctlClient *client, bool may_hold)
{
    UmockdevBus::Impl &bus = *s.bus;
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);

    bool is_op = false;
    const Op op = op_of(request, arg, is_op);
    if (may_hold && is_op && s.model->next_is_held(op)) {
        bus.held_slot = &s;
        bus.held_client.reset(UMOCKDEV_IOCTL_CLIENT(g_object_ref(client)));
        bus.cv.notify_all();
        return;
    }

    const std::int64_t t = now_ns();
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        GRef<UMockdevIoctlData> caps = resolve(arg, 0, sizeof(std::uint32_t));
        write_at<std::uint32_t>(caps.get(), 0, 0);
        umockdev_ioctl_client_complete(client, 0, 0);
        break;
    }
    case USBDEVFS_GETDRIVER: {
        GRef<UMockdevIoctlData> gd = resolve(arg, 0, sizeof(usbdevfs_getdriver));
        const auto ifno = read_at<unsigned>(gd.get(), offsetof(usbdevfs_getdriver, interface));
        const CallAnswer a = s.model->get_driver(static_cast<int>(ifno), t);
        if (a.ret == 0 && gd) {
            char *name = reinterpret_cast<char *>(gd->data + offsetof(usbdevfs_getdriver, driver));
            std::snprintf(name, USBDEVFS_MAXDRIVERNAME + 1, "%s", a.driver.c_str());
        }
        complete_call(client, a);
        break;
    }
    case USBDEVFS_IOCTL: {
        GRef<UMockdevIoctlData> cmd = resolve(arg, 0, sizeof(usbdevfs_ioctl));
        const int ifno = read_at<int>(cmd.get(), offsetof(usbdevfs_ioctl, ifno));
        const int code = read_at<int>(cmd.get(), offsetof(usbdevfs_ioctl, ioctl_code));
        if (code == static_cast<int>(USBDEVFS_DISCONNECT))
            complete_call(client, s.model->disconnect(ifno, t));
        else if (code == static_cast<int>(USBDEVFS_CONNECT))
            complete_call(client, s.model->connect(ifno, t));
        else
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
        break;
    }
    case USBDEVFS_CLAIMINTERFACE: {
        GRef<UMockdevIoctlData> n = resolve(arg, 0, sizeof(unsigned));
        complete_call(client, s.model->claim(static_cast<int>(read_at<unsigned>(n.get(), 0)), t));
        break;
    }
    case USBDEVFS_RELEASEINTERFACE: {
        GRef<UMockdevIoctlData> n = resolve(arg, 0, sizeof(unsigned));
        complete_call(client, s.model->release(static_cast<int>(read_at<unsigned>(n.get(), 0)), t));
        break;
    }
    case USBDEVFS_SUBMITURB: submit_urb(s, client, arg); break;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: reap_urb(s, client, arg); break;
    case USBDEVFS_DISCARDURB: discard_urb(s, client, arg); break;
    case USBDEVFS_DISCONNECT_CLAIM:
        // Too new for the tool's way of working; libusb falls back.
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        break;
    default: {
        std::array<char, 32> name{};
        std::snprintf(name.data(), name.size(), "0x%08lx", request);
        bus.unknown.emplace_back(name.data());
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        break;
    }
    }
}

gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
    Slot &s = *static_cast<Slot *>(user);
    std::lock_guard<std::mutex> lock(s.bus->mu);
    serve(s, client, true);
    return TRUE;
}

void on_connected(UMockdevIoctlBase *, UMockdevIoctlClient *, gpointer user)
{
    Slot &s = *static_cast<Slot *>(user);
    std::lock_guard<std::mutex> lock(s.bus->mu);
    s.model->open(now_ns());
}

void on_vanished(UMockdevIoctlBase *, UMockdevIoctlClient *, gpointer user)
{
    Slot &s = *static_cast<Slot *>(user);
    std::lock_guard<std::mutex> lock(s.bus->mu);
    s.model->close(now_ns());
    s.ready.clear();
    s.never.clear();
}

}  // namespace

// ---- UmockdevBus ---------------------------------------------------------------

UmockdevBus::UmockdevBus(const Scenario &sc) : impl_(std::make_unique<Impl>())
{
    impl_->testbed.reset(umockdev_testbed_new());
    gchar *root = umockdev_testbed_get_root_dir(impl_->testbed.get());
    root_ = root;
    g_free(root);

    for (std::size_t i = 0; i < sc.devices.size(); ++i) {
        auto slot = std::make_unique<Slot>();
        slot->bus = impl_.get();
        slot->index = i;
        slot->model = std::make_unique<DeviceModel>(sc.devices[i]);
        impl_->slots.push_back(std::move(slot));
    }

    // libusb lists the testbed's devices last added first.
    for (std::size_t i = sc.devices.size(); i-- > 0;) {
        Slot &s = *impl_->slots[i];
        const Device &d = sc.devices[i];
        GError *raw = nullptr;
        if (!umockdev_testbed_add_from_string(impl_->testbed.get(), umockdev_description(d, sc.devices.size() - 1 - i).c_str(), &raw)) {
            std::unique_ptr<GError, GErrorFree> err(raw);
            throw std::runtime_error(std::string("umockdev cannot add a device: ") + err->message);
        }
        const std::string node = node_of(d);
        if (s.model->node_missing()) {
            ::unlink((root_ + node).c_str());
            continue;
        }
        s.handler.reset(umockdev_ioctl_base_new());
        g_signal_connect(s.handler.get(), "handle-ioctl", G_CALLBACK(on_ioctl), &s);
        g_signal_connect(s.handler.get(), "client-connected", G_CALLBACK(on_connected), &s);
        g_signal_connect(s.handler.get(), "client-vanished", G_CALLBACK(on_vanished), &s);
        if (!umockdev_testbed_attach_ioctl(impl_->testbed.get(), node.c_str(), s.handler.get(), &raw)) {
            std::unique_ptr<GError, GErrorFree> err(raw);
            throw std::runtime_error(std::string("umockdev cannot serve ") + node + ": " + err->message);
        }
    }
}

UmockdevBus::~UmockdevBus()
{
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        if (impl_->held_client)
            umockdev_ioctl_client_abort(impl_->held_client.get());
        impl_->held_client.reset();
    }
    for (std::size_t i = 0; i < impl_->slots.size(); ++i) {
        Slot &s = *impl_->slots[i];
        if (s.handler)
            umockdev_testbed_detach_ioctl(impl_->testbed.get(), node_of(s.model->device()).c_str(), nullptr);
    }
    impl_->testbed.reset();
    for (auto &s : impl_->slots) {
        s->ready.clear();
        s->never.clear();
        s->handler.reset();
    }
}

Trace UmockdevBus::trace(std::size_t index) const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->slots.at(index)->model->trace();
}

std::string UmockdevBus::driver_now(std::size_t index) const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    const DeviceModel &m = *impl_->slots.at(index)->model;
    return m.driver_bound() ? m.device().driver : std::string();
}

std::vector<std::string> UmockdevBus::unknown_requests() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->unknown;
}

bool UmockdevBus::wait_for_hold(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->cv.wait_for(lock, limit, [this] { return impl_->held_client != nullptr; });
}

void UmockdevBus::let_go()
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->held_client)
        return;
    GRef<UMockdevIoctlClient> client = std::move(impl_->held_client);
    Slot *s = impl_->held_slot;
    impl_->held_slot = nullptr;
    serve(*s, client.get(), false);
}

}  // namespace model
