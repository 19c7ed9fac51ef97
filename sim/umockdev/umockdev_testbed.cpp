// SPDX-License-Identifier: MIT
#include "umockdev_testbed.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "descriptors.h"
#include "node.h"
#include "uevent.h"

namespace model {

namespace {

std::string node_of(const Device &d)
{
    std::array<char, 64> buf{};
    std::snprintf(buf.data(), buf.size(), "/dev/bus/usb/%03d/%03d", d.bus, d.address);
    return buf.data();
}

// libusb lists devices in the reverse order of their sysfs paths, so each
// device sits behind its own host controller, numbered to give the list
// order the scenario means. The port keeps the sysfs names apart.
// A device with chosen ports sits where the kernel puts it: behind the host
// controller of its bus (one for each bus, after all of the others), below
// the hubs of its port path. The scenario lists those in libusb's order.
std::string sysfs_path(const Device &d, std::size_t order)
{
    std::array<char, 256> path{};
    if (!d.ports.empty() || d.root_hub) {
        std::snprintf(path.data(), path.size(), "/devices/pci0000:01/0000:01:%02x.0/usb%d",
                      static_cast<unsigned>(d.bus), d.bus);
        std::string p = path.data();
        Device upper = d;
        upper.root_hub = false;
        for (std::size_t n = 1; n <= d.ports.size(); ++n) {
            upper.ports.assign(d.ports.begin(), d.ports.begin() + static_cast<std::ptrdiff_t>(n));
            p += "/" + port_path(upper);
        }
        return p;
    }
    std::snprintf(path.data(), path.size(), "/devices/pci0000:00/0000:00:%02zx.0/usb%d/%d-%zu", order, d.bus, d.bus,
                  order + 1);
    return path.data();
}

// Interface N's sysfs name: the device's, then its configuration and the
// interface number (a root hub's is BUS-0).
std::string interface_path(const Device &d, std::size_t order)
{
    const std::string dev = sysfs_path(d, order);
    const std::string name = d.root_hub ? std::to_string(d.bus) + "-0" : dev.substr(dev.rfind('/') + 1);
    return dev + "/" + name + ":1." + std::to_string(d.interface_number);
}

std::string hidraw_node_of(int minor) { return "/dev/hidraw" + std::to_string(minor); }

// Where a driver link points: only its last component names the driver.
std::string driver_target(const std::string &driver) { return "../../../../bus/usb/drivers/" + driver; }

// The interface of every device, with its driver's link while one is
// bound, as udev sees it.
std::string interface_description(const Device &d, std::size_t order, bool bound)
{
    std::array<char, 512> rec{};
    std::snprintf(rec.data(), rec.size(),
                  "P: %s\nE: DEVTYPE=usb_interface\nE: SUBSYSTEM=usb\nE: INTERFACE=%u/0/0\n"
                  "A: bInterfaceNumber=%02x\\n\nA: bInterfaceClass=%02x\\n\nA: bAlternateSetting= 0\\n\n"
                  "A: bNumEndpoints=01\\n\n",
                  interface_path(d, order).c_str(), d.interface_class, d.interface_number, d.interface_class);
    std::string out = rec.data();
    if (bound && !d.driver.empty())
        out += "L: driver=" + driver_target(d.driver) + "\n";
    return out;
}

// A binary attribute, its bytes as they are, in umockdev's hexadecimal form.
std::string binary_attribute(const char *name, const Bytes &bytes)
{
    std::string s = std::string("H: ") + name + "=";
    std::array<char, 4> hex{};
    for (const std::uint8_t b : bytes) {
        std::snprintf(hex.data(), hex.size(), "%02X", static_cast<unsigned>(b));
        s += hex.data();
    }
    return s + "\n";
}

// What usbhid and hid-generic make below a bound reader's interface, as
// udev sees them: the HID device on it, and that device's hidraw node. Each
// record comes after its parent.
std::vector<std::string> hid_descriptions(const Device &d, std::size_t order, int minor)
{
    std::array<char, 512> rec{};
    const std::string iface = interface_path(d, order);
    std::vector<std::string> out;
    std::array<char, 64> hid_name{};
    std::snprintf(hid_name.data(), hid_name.size(), "0003:%04X:%04X.%04X", d.vid, d.pid, minor + 1);
    const std::string hid = iface + "/" + hid_name.data();
    std::snprintf(rec.data(), rec.size(), "P: %s\nE: DRIVER=hid-generic\nE: HID_ID=0003:%08X:%08X\nE: SUBSYSTEM=hid\n",
                  hid.c_str(), d.vid, d.pid);
    // The report descriptor as hid-generic keeps it: as the device sent it.
    out.emplace_back(std::string(rec.data()) + binary_attribute("report_descriptor", report_descriptor(d)));
    std::snprintf(rec.data(), rec.size(),
                  "P: %s/hidraw/hidraw%d\nN: hidraw%d\nE: DEVNAME=%s\nE: MAJOR=240\nE: MINOR=%d\n"
                  "E: SUBSYSTEM=hidraw\n",
                  hid.c_str(), minor, minor, hidraw_node_of(minor).c_str(), minor);
    out.emplace_back(rec.data());
    return out;
}

// A string attribute as the kernel writes it, its bytes then a newline,
// in umockdev's hexadecimal form, which keeps every byte as it is; none
// for a string the device does not have.
std::string string_attribute(const char *name, const std::string &text)
{
    if (text.empty())
        return "";
    Bytes bytes(text.begin(), text.end());
    bytes.push_back('\n');
    return binary_attribute(name, bytes);
}

// Compares sysfs paths as udev orders them: component by component, so a
// directory comes before everything below it.
int compare_paths(std::string_view a, std::string_view b)
{
    while (!a.empty() && !b.empty()) {
        const std::string_view ca = a.substr(0, a.find('/'));
        const std::string_view cb = b.substr(0, b.find('/'));
        if (const int c = ca.compare(cb); c != 0)
            return c;
        a.remove_prefix(std::min(a.size(), ca.size() + 1));
        b.remove_prefix(std::min(b.size(), cb.size() + 1));
    }
    return a.empty() ? (b.empty() ? 0 : -1) : 1;
}

// A scenario's chosen ports as libusb finds them: each hub on the way is a
// device of the scenario (libusb follows the chain through them), and the
// devices come in libusb's list order, which is the reverse of udev's.
void check_ports(const Scenario &sc)
{
    std::string before;  // the sysfs path of the device listed before
    bool plain_seen = false;
    for (const Device &d : sc.devices) {
        if (d.ports.empty() && !d.root_hub) {
            plain_seen = true;
            continue;
        }
        if (plain_seen)
            throw std::invalid_argument(sc.name + ": " + port_path(d) +
                                        " has chosen ports but is listed after a device without");
        if (d.ports.size() > 1) {
            Device hub = d;
            hub.ports.pop_back();
            const bool found = std::any_of(sc.devices.begin(), sc.devices.end(), [&hub](const Device &o) {
                return !o.root_hub && o.bus == hub.bus && o.ports == hub.ports;
            });
            if (!found)
                throw std::invalid_argument(sc.name + ": no hub at " + port_path(hub) + " for " + port_path(d));
        }
        const std::string path = sysfs_path(d, 0);
        if (!before.empty() && compare_paths(before, path) <= 0)
            throw std::invalid_argument(sc.name + ": " + port_path(d) + " is not in libusb's list order");
        before = path;
    }
}

}  // namespace

std::string umockdev_description(const Device &d, std::size_t order, bool configured)
{
    std::string s;
    std::array<char, 256> line{};
    s += "P: " + sysfs_path(d, order) + "\n";
    std::snprintf(line.data(), line.size(), "N: bus/usb/%03d/%03d\n", d.bus, d.address);
    s += line.data();
    s += "E: DEVNAME=" + node_of(d) + "\n";
    s += "E: DEVTYPE=usb_device\nE: DRIVER=usb\nE: SUBSYSTEM=usb\n";
    std::snprintf(line.data(), line.size(), "A: busnum=%d\\n\nA: devnum=%d\\n\n", d.bus, d.address);
    s += line.data();
    std::snprintf(line.data(), line.size(), "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n", d.vid, d.pid);
    s += line.data();
    // The kernel shows nothing there while no configuration is set.
    s += configured ? "A: speed=12\\n\nA: bConfigurationValue=1\\n\n" : "A: speed=12\\n\nA: bConfigurationValue=\n";
    s += "A: bNumConfigurations=1\\n\n";
    s += "H: descriptors=";
    for (std::uint8_t b : sysfs_descriptors(d)) {
        std::snprintf(line.data(), line.size(), "%02X", b);
        s += line.data();
    }
    s += "\n";
    s += string_attribute("manufacturer", d.manufacturer) + string_attribute("product", d.product) +
         string_attribute("serial", d.serial);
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
    case NodeKind::Hidraw: serve_hidraw(s, client, may_hold); break;
    }
}

gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
    Slot &s = *static_cast<Slot *>(user);
    if (s.kind == NodeKind::Usbfs) {
        on_usbfs_ioctl(s, client);
        return TRUE;
    }
    std::lock_guard<std::mutex> lock(s.bus->mu);
    sweep_closed(s);
    serve(s, client, true);
    sync_driver_link(s);
    return TRUE;
}

constexpr const char *CLIENT_KEY = "quodlin-client";

// Whether fd is our end of a unix stream connection from another process to
// the server of `node`, and its inode if so.
bool peer_socket(int fd, const std::string &node, unsigned long &inode)
{
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &len) != 0 || value != AF_UNIX)
        return false;
    len = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &len) != 0 || value != SOCK_STREAM)
        return false;
    len = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &len) != 0 || value != 0)
        return false;
    ucred cred{};
    len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0 || cred.pid == getpid())
        return false;
    // Accepted on ROOT/ioctl/NODE: any other /dev path a process opens is
    // connected to umockdev's default server.
    sockaddr_un addr{};
    socklen_t alen = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &alen) != 0 || addr.sun_family != AF_UNIX)
        return false;
    const std::string path(addr.sun_path, strnlen(addr.sun_path, sizeof addr.sun_path));
    const std::string tail = "/ioctl" + node;
    if (path.size() < tail.size() || path.compare(path.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    struct stat st{};
    if (fstat(fd, &st) != 0)
        return false;
    inode = static_cast<unsigned long>(st.st_ino);
    return true;
}

// The socket umockdev has just accepted for a new client of the node: the
// one live connection to it that no open file has had.
void find_socket(Slot &s, OpenFile &f)
{
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return;
    int found = 0;
    while (const dirent *e = readdir(d)) {
        const int fd = std::atoi(e->d_name);
        unsigned long inode = 0;
        if (e->d_name[0] == '.' || fd == dirfd(d) || !peer_socket(fd, s.node, inode))
            continue;
        // A file's socket that umockdev has not yet closed, though its
        // process has.
        if (std::find(s.sockets.begin(), s.sockets.end(), inode) != s.sockets.end())
            continue;
        pollfd p{fd, POLLRDHUP, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP)) != 0)
            continue;
        f.fd = fd;
        f.inode = inode;
        ++found;
    }
    closedir(d);
    // Two at once cannot be told apart; umockdev's flag alone will do.
    if (found != 1)
        f.fd = -1;
    else
        s.sockets.push_back(f.inode);
}

// The client's process has closed its end: it closed the file, or it is
// gone and the kernel closed everything it had.
bool hung_up(const OpenFile &f)
{
    if (!umockdev_ioctl_client_get_connected(f.client.get()))
        return true;
    if (f.fd < 0)
        return false;
    struct stat st{};
    if (fstat(f.fd, &st) != 0 || static_cast<unsigned long>(st.st_ino) != f.inode)
        return true;  // umockdev has closed it already
    pollfd p{f.fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP)) != 0;
}

void on_connected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
    Slot &s = *static_cast<Slot *>(user);
    std::lock_guard<std::mutex> lock(s.bus->mu);
    sweep_closed(s);
    const int who = s.kind == NodeKind::Hidraw ? 0 : s.model->open(now_ns());
    if (s.kind == NodeKind::Hidraw)
        s.model->hidraw_open(now_ns());
    g_object_set_data(G_OBJECT(client), CLIENT_KEY, GINT_TO_POINTER(who));
    OpenFile f;
    f.client.reset(UMOCKDEV_IOCTL_CLIENT(g_object_ref(client)));
    find_socket(s, f);
    s.open.push_back(std::move(f));
}

void serve_node(UmockdevBus::Impl &bus, Slot &s)
{
    s.handler.reset(umockdev_ioctl_base_new());
    g_signal_connect(s.handler.get(), "handle-ioctl", G_CALLBACK(on_ioctl), &s);
    g_signal_connect(s.handler.get(), "client-connected", G_CALLBACK(on_connected), &s);
    GError *raw = nullptr;
    if (!umockdev_testbed_attach_ioctl(bus.testbed.get(), s.node.c_str(), s.handler.get(), &raw)) {
        std::unique_ptr<GError, GErrorFree> err(raw);
        throw std::runtime_error(std::string("umockdev cannot serve ") + s.node + ": " + err->message);
    }
}

// Adds the device's interface, with its driver's link while one is bound;
// the slot keeps where the link is, to follow the driver as it changes.
void add_interface(UmockdevBus::Impl &bus, Slot &s, std::size_t order)
{
    const Device &d = s.model->device();
    const std::string rec = interface_description(d, order, s.model->driver_bound());
    s.children.push_back("/sys" + interface_path(d, order));
    GError *raw = nullptr;
    if (!umockdev_testbed_add_from_string(bus.testbed.get(), rec.c_str(), &raw)) {
        std::unique_ptr<GError, GErrorFree> err(raw);
        throw std::runtime_error(std::string("umockdev cannot add an interface: ") + err->message);
    }
    s.driver_link = bus.root + "/sys" + interface_path(d, order) + "/driver";
    s.linked = s.model->driver_bound() ? d.driver : "";
}

// Adds what usbhid makes below a bound reader, and serves its hidraw node
// with the reader's model; with served_first, before the node is there, as
// a kernel's node works from the moment it shows.
void add_hidraw(UmockdevBus::Impl &bus, Slot &usbfs, std::size_t order, bool served_first)
{
    const Device &d = usbfs.model->device();
    const int minor = bus.next_minor++;
    auto slot = std::make_unique<Slot>();
    Slot &s = *slot;
    s.bus = &bus;
    s.kind = NodeKind::Hidraw;
    s.node = hidraw_node_of(minor);
    s.model = usbfs.model;
    const Fault *refused = s.model->hidraw_open_fault();
    if (served_first && refused == nullptr)
        serve_node(bus, s);
    for (const std::string &rec : hid_descriptions(d, order, minor)) {
        usbfs.children.push_back("/sys" + rec.substr(3, rec.find('\n') - 3));
        GError *raw = nullptr;
        if (!umockdev_testbed_add_from_string(bus.testbed.get(), rec.c_str(), &raw)) {
            std::unique_ptr<GError, GErrorFree> err(raw);
            throw std::runtime_error(std::string("umockdev cannot add a HID device: ") + err->message);
        }
    }
    {
        // A device plugged in during a run: the models are in use.
        std::lock_guard<std::mutex> lock(bus.mu);
        bus.slots.push_back(std::move(slot));
    }
    if (s.handler)
        return;
    const std::string file = bus.root + s.node;
    switch (refused != nullptr ? refused->error : 0) {
    case ENOENT:
        // udev still knows the node; /dev no longer has it.
        ::unlink(file.c_str());
        s.unlinked = true;
        return;
    case EACCES: {
        // umockdev's node is a link to a terminal of this machine, which
        // must keep its mode: a node of the fault's mode takes its place,
        // which refuses a reader and writer other than root (the test runs
        // the tool as another user). Set after the umask has had its say.
        ::unlink(file.c_str());
        const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0);
        const bool made = fd >= 0 && ::fchmod(fd, static_cast<mode_t>(refused->mode)) == 0;
        const int err = errno;
        if (fd >= 0)
            ::close(fd);
        if (!made)
            throw std::runtime_error("cannot make " + file + ": " + std::strerror(err));
        break;
    }
    default: break;
    }
    serve_node(bus, s);
}

// Puts a device in the testbed, with what its driver makes below it, and
// serves its nodes; `order` places it in libusb's list. With served_first
// (a device plugged in while a child may look) each node is served before
// it shows, as a kernel's works from the moment it is there.
void plug(UmockdevBus::Impl &bus, Slot &s, std::size_t order, bool served_first = false, bool configured = true)
{
    const Device &d = s.model->device();
    s.order = order;
    s.syspath = "/sys" + sysfs_path(d, order);
    if (served_first && !s.model->node_missing())
        serve_node(bus, s);
    GError *raw = nullptr;
    if (!umockdev_testbed_add_from_string(bus.testbed.get(), umockdev_description(d, order, configured).c_str(),
                                          &raw)) {
        std::unique_ptr<GError, GErrorFree> err(raw);
        throw std::runtime_error(std::string("umockdev cannot add a device: ") + err->message);
    }
    if (configured) {
        add_interface(bus, s, order);
        if (s.model->has_hidraw())
            add_hidraw(bus, s, order, served_first);
    }
    if (s.model->node_missing()) {
        ::unlink((bus.root + s.node).c_str());
        return;
    }
    if (!s.handler)
        serve_node(bus, s);
}

// A usbfs slot for a device plugged in while a child may run, its model
// new; returns its index.
std::size_t add_slot(UmockdevBus::Impl &bus, const Device &d)
{
    auto slot = std::make_unique<Slot>();
    slot->bus = &bus;
    slot->node = node_of(d);
    slot->model = std::make_shared<DeviceModel>(d);
    std::lock_guard<std::mutex> lock(bus.mu);
    bus.usbfs.push_back(slot.get());
    bus.slots.push_back(std::move(slot));
    return bus.usbfs.size() - 1;
}

// Stops serving a node; its open files keep what they have seen.
void stop_serving(UmockdevBus::Impl &bus, Slot &s)
{
    if (s.handler)
        umockdev_testbed_detach_ioctl(bus.testbed.get(), s.node.c_str(), nullptr);
    s.handler.reset();
    s.unlinked = true;
}

}  // namespace

int client_of(UMockdevIoctlClient *client)
{
    return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(client), CLIENT_KEY));
}

void sync_driver_link(Slot &s)
{
    if (s.kind != NodeKind::Usbfs || s.driver_link.empty())
        return;
    const DeviceModel &m = *s.model;
    const std::string want = m.claimed() ? "usbfs" : m.driver_bound() ? m.device().driver : "";
    if (want == s.linked)
        return;
    // A new link put in place at once: a reader of the directory sees the
    // old driver or the new one, never none between them.
    const std::string fresh = s.driver_link + ".new";
    ::unlink(fresh.c_str());
    if (want.empty() ? ::unlink(s.driver_link.c_str()) != 0 && errno != ENOENT
                     : ::symlink(driver_target(want).c_str(), fresh.c_str()) != 0 ||
                           ::rename(fresh.c_str(), s.driver_link.c_str()) != 0)
        throw std::runtime_error("cannot link " + s.driver_link + ": " + std::strerror(errno));
    s.linked = want;
}

// umockdev (0.17) never emits client-vanished, the notification of a
// client's `connected` goes to a main context nobody runs, and a client
// killed while umockdev answers it stays `connected` for good. So the
// client's socket itself is looked at: it hangs up when the last
// reference to the process's file goes, as the kernel's release of a usbfs
// file comes then too.
void sweep_closed(Slot &s)
{
    for (auto it = s.open.begin(); it != s.open.end();) {
        if (!hung_up(*it)) {
            ++it;
            continue;
        }
        const int who = client_of(it->client.get());
        it = s.open.erase(it);
        if (s.kind == NodeKind::Hidraw) {
            s.model->hidraw_close(now_ns());
            continue;
        }
        s.model->close(who, now_ns());
        sync_driver_link(s);
        auto mine = [who](const Urb &u) { return u.client == who; };
        s.ready.erase(std::remove_if(s.ready.begin(), s.ready.end(), mine), s.ready.end());
        s.never.erase(std::remove_if(s.never.begin(), s.never.end(), mine), s.never.end());
        s.silent.erase(std::remove_if(s.silent.begin(), s.silent.end(), mine), s.silent.end());
    }
}

// ---- UmockdevBus ---------------------------------------------------------------

UmockdevBus::UmockdevBus(const Scenario &sc) : impl_(std::make_unique<Impl>())
{
    impl_->testbed.reset(umockdev_testbed_new());
    gchar *root = umockdev_testbed_get_root_dir(impl_->testbed.get());
    root_ = root;
    impl_->root = root_;
    g_free(root);

    for (const Device &d : sc.devices) {
        auto slot = std::make_unique<Slot>();
        slot->bus = impl_.get();
        slot->node = node_of(d);
        slot->model = std::make_shared<DeviceModel>(d);
        impl_->usbfs.push_back(slot.get());
        impl_->slots.push_back(std::move(slot));
    }

    check_ports(sc);
    // libusb lists the testbed's devices last added first.
    for (std::size_t i = sc.devices.size(); i-- > 0;)
        plug(*impl_, *impl_->usbfs[i], sc.devices.size() - 1 - i);
}

UmockdevBus::~UmockdevBus()
{
    std::vector<std::thread> later;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        if (impl_->held_client)
            umockdev_ioctl_client_abort(impl_->held_client.get());
        impl_->held_client.reset();
        impl_->closing = true;
        later = std::move(impl_->later);
    }
    impl_->cv.notify_all();
    for (std::thread &t : later)
        t.join();
    for (const auto &s : impl_->slots)
        if (s->handler)
            stop_serving(*impl_, *s);
    impl_->testbed.reset();
    for (auto &s : impl_->slots) {
        s->ready.clear();
        s->never.clear();
        s->silent.clear();
        s->open.clear();
        s->handler.reset();
    }
}

Trace UmockdevBus::trace(std::size_t index) const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (const auto &s : impl_->slots)
        sweep_closed(*s);
    return impl_->usbfs.at(index)->model->trace();
}

std::string UmockdevBus::driver_now(std::size_t index) const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (const auto &s : impl_->slots)
        sweep_closed(*s);
    const DeviceModel &m = *impl_->usbfs.at(index)->model;
    return m.driver_bound() ? m.device().driver : std::string();
}

std::string UmockdevBus::hidraw_node(std::size_t index) const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    const std::shared_ptr<DeviceModel> &m = impl_->usbfs.at(index)->model;
    for (const auto &s : impl_->slots)
        if (s->kind == NodeKind::Hidraw && s->model == m && !s->unlinked)
            return s->node;
    return "";
}

std::string UmockdevBus::port_path(std::size_t index) const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    const Slot &s = *impl_->usbfs.at(index);
    const Device &d = s.model->device();
    if (d.root_hub)
        return "";
    if (!d.ports.empty())
        return model::port_path(d);
    // Its own port of its own controller: see sysfs_path.
    return std::to_string(d.bus) + "-" + std::to_string(s.order + 1);
}

std::size_t UmockdevBus::devices() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->usbfs.size();
}

std::size_t UmockdevBus::open_files(std::size_t index) const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    Slot &s = *impl_->usbfs.at(index);
    sweep_closed(s);
    return s.open.size();
}

std::vector<std::string> UmockdevBus::unknown_requests() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->unknown;
}

std::size_t UmockdevBus::replug(std::size_t index, Device d)
{
    // umockdev answers ioctls on a thread that takes the bus mutex, and
    // detaching a node waits for that thread: the mutex is held only while
    // the slots change, never across a call into umockdev.
    Slot *old = nullptr;
    std::vector<Slot *> going;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        old = impl_->usbfs.at(index);
        for (const auto &s : impl_->slots)
            sweep_closed(*s);
        // Its hidraw node goes with it.
        for (const auto &s : impl_->slots)
            if (s->model == old->model)
                going.push_back(s.get());
    }
    for (Slot *s : going)
        if (s->handler)
            umockdev_testbed_detach_ioctl(impl_->testbed.get(), s->node.c_str(), nullptr);
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        for (Slot *s : going) {
            s->unlinked = true;
            if (s->kind == NodeKind::Hidraw)
                ::unlink((impl_->root + s->node).c_str());
        }
    }
    for (Slot *s : going)
        s->handler.reset();
    // umockdev removes one directory at a time, and its links and node.
    for (auto it = old->children.rbegin(); it != old->children.rend(); ++it)
        umockdev_testbed_remove_device(impl_->testbed.get(), it->c_str());
    umockdev_testbed_remove_device(impl_->testbed.get(), old->syspath.c_str());

    const Device &was = old->model->device();
    d.bus = was.bus;
    d.address = was.address;
    const std::size_t added = add_slot(*impl_, d);
    // The same port, so the same sysfs name and place in libusb's list.
    plug(*impl_, *impl_->usbfs[added], old->order);
    return added;
}

std::size_t UmockdevBus::plug_in(Device d, bool tell_udev)
{
    const std::size_t added = add_slot(*impl_, d);
    // A controller after every other: first in libusb's list.
    plug(*impl_, *impl_->usbfs[added], added, true);
    if (tell_udev)
        tell_udev_added(added);
    return added;
}

std::size_t UmockdevBus::plug_in_unconfigured(Device d)
{
    const std::size_t added = add_slot(*impl_, d);
    plug(*impl_, *impl_->usbfs[added], added, true, false);
    tell_udev_added(added);
    return added;
}

void UmockdevBus::configure(std::size_t index)
{
    Slot *s = nullptr;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        s = impl_->usbfs.at(index);
    }
    // Below a device sysfs shows unconfigured, where nothing looks yet.
    add_interface(*impl_, *s, s->order);
    if (s->model->has_hidraw())
        add_hidraw(*impl_, *s, s->order, true);
    umockdev_testbed_set_attribute(impl_->testbed.get(), s->syspath.c_str(), "bConfigurationValue", "1\n");
    for (const std::string &child : s->children)
        send_uevent(impl_->root, child, "add");
}

void UmockdevBus::tell_udev_added(std::size_t index)
{
    const Slot *s = nullptr;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        s = impl_->usbfs.at(index);
    }
    send_uevent(impl_->root, s->syspath, "add");
    for (const std::string &child : s->children)
        send_uevent(impl_->root, child, "add");
}

bool UmockdevBus::wait_for_hold(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->cv.wait_for(lock, limit, [this] { return impl_->held_client != nullptr || impl_->held_answer; });
}

void UmockdevBus::let_go()
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->held_answer) {
        const std::function<void()> answer = std::move(impl_->held_answer);
        impl_->held_answer = nullptr;
        Slot *s = impl_->held_slot;
        impl_->held_slot = nullptr;
        answer();
        sync_driver_link(*s);
        return;
    }
    if (!impl_->held_client)
        return;
    GRef<UMockdevIoctlClient> client = std::move(impl_->held_client);
    Slot *s = impl_->held_slot;
    impl_->held_slot = nullptr;
    serve(*s, client.get(), false);
    sync_driver_link(*s);
}

}  // namespace model
