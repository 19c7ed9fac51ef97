#include "umockdev_testbed.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "descriptors.h"
#include "node.h"

namespace model {

namespace {

std::string node_of(const Device &d)
{
    std::array<char, 64> buf{};
    std::snprintf(buf.data(), buf.size(), "/dev/bus/usb/%03d/%03d", d.bus, d.address);
    return buf.data();
}

}  // namespace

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
    for (std::uint8_t b : sysfs_descriptors(d)) {
        std::snprintf(line.data(), line.size(), "%02X", b);
        s += line.data();
    }
    s += "\n";
    return s;
}

// ---- Serving the nodes ---------------------------------------------------------

GRef<UMockdevIoctlData> resolve(UMockdevIoctlData *d, std::size_t off, std::size_t len)
{
    GError *raw = nullptr;
    UMockdevIoctlData *r = umockdev_ioctl_data_resolve(d, off, len, &raw);
    std::unique_ptr<GError, GErrorFree> err(raw);
    return GRef<UMockdevIoctlData>(r);
}

bool hold_if_due(Slot &s, UMockdevIoctlClient *client, std::optional<Op> op, bool may_hold)
{
    if (!may_hold || !op || !s.model->next_is_held(*op))
        return false;
    UmockdevBus::Impl &bus = *s.bus;
    bus.held_slot = &s;
    bus.held_client.reset(UMOCKDEV_IOCTL_CLIENT(g_object_ref(client)));
    bus.cv.notify_all();
    return true;
}

void refuse_unknown(Slot &s, UMockdevIoctlClient *client, unsigned long request)
{
    std::array<char, 32> name{};
    std::snprintf(name.data(), name.size(), "0x%08lx", request);
    s.bus->unknown.emplace_back(name.data());
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
}

namespace {

// Answers one request by the server of the node's kind; the bus mutex is held.
void serve(Slot &s, UMockdevIoctlClient *client, bool may_hold)
{
    switch (s.kind) {
    case NodeKind::Usbfs: serve_usbfs(s, client, may_hold); break;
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
        slot->node = node_of(sc.devices[i]);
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
        const std::string &node = s.node;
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
    for (const auto &s : impl_->slots)
        if (s->handler)
            umockdev_testbed_detach_ioctl(impl_->testbed.get(), s->node.c_str(), nullptr);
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
