// Serves the simulated reader to a QEMU usb-redir device: the guest's kernel
// enumerates it over the usbredir protocol, binds usbhid to its interface,
// and the tool inside the guest talks to it like a real reader.
//
//   quodlin-usbredir-sim --socket PATH... [--trace-dir DIR] [--verbose] DEVICES...
//   quodlin-usbredir-sim --count DEVICES...
//
// Each --socket is one channel, a usb-redir device of QEMU's; device k of a
// scenario is served on channel k, with the serial number "k". Each DEVICES
// names a scenario of the device model, optionally changed (on its first
// device):
//   NAME[+stall-write:N][+stall-read:N][+pid:XXXX][+delay:MS]
// where delay holds every answer to the tool for MS milliseconds, long enough
// for the guest to see the tool's claim even when a transfer fails at once.
// The scenarios are served one after the other. When the guest has set
// configuration 0 on each of the current devices they are unplugged and the
// next scenario's plug in, so one boot can run them all. --count prints how
// many devices each DEVICES has, one line each, for the guest to wait for.
//
// The kernel's own requests (descriptors, SET_IDLE, configuration) are
// answered here. Only the Feature report 0 SET_REPORT and GET_REPORT reach
// the model: they are the tool's traffic, and each device's are written to
// DIR/NN-K.trace (scenario NN, device K), one line per transfer, with its
// setup packet:
//   SET|GET <t_us> <status> <bmRequestType> <bRequest> <wValue> <wIndex> <wLength> <hex bytes>
// Requests neither the kernel nor the tool should make are stalled and
// written there too, as OTHER lines with the same fields.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <usbredirparser.h>

#include "scenario.h"

namespace {

using model::Bytes;

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- What the device says about itself -------------------------------------

constexpr std::uint8_t INTERRUPT_IN_EP = 0x81;
constexpr std::uint8_t REPORT_SIZE = 8;

// clang-format off
// Vendor-defined page; one 8-byte Input and one 8-byte Feature report, no
// report IDs, so the tool's report 0 is the only Feature report there is.
constexpr std::array<std::uint8_t, 25> REPORT_DESCRIPTOR = {
    0x06, 0x00, 0xff,        // Usage Page (Vendor 0xff00)
    0x09, 0x01,              // Usage (1)
    0xa1, 0x01,              // Collection (Application)
    0x15, 0x00,              //   Logical Minimum (0)
    0x26, 0xff, 0x00,        //   Logical Maximum (255)
    0x75, 0x08,              //   Report Size (8)
    0x95, REPORT_SIZE,       //   Report Count (8)
    0x09, 0x01,              //   Usage (1)
    0x81, 0x02,              //   Input (Data, Variable, Absolute)
    0x09, 0x02,              //   Usage (2)
    0xb1, 0x02,              //   Feature (Data, Variable, Absolute)
    0xc0,                    // End Collection
};
static_assert(REPORT_DESCRIPTOR.back() == 0xc0, "the array is longer than the descriptor");

constexpr std::uint8_t lo(unsigned v) { return static_cast<std::uint8_t>(v & 0xff); }
constexpr std::uint8_t hi(unsigned v) { return static_cast<std::uint8_t>((v >> 8) & 0xff); }

Bytes device_descriptor(const model::Device &d)
{
    return {
        18,   0x01,                // bLength, DEVICE
        0x00, 0x02,                // USB 2.0
        0x00, 0x00, 0x00,          // class, subclass, protocol: per interface
        64,                        // bMaxPacketSize0
        lo(d.vid), hi(d.vid), lo(d.pid), hi(d.pid),
        0x00, 0x01,                // bcdDevice 1.00
        1,    2,    3,             // manufacturer, product, serial number
        1,                         // bNumConfigurations
    };
}

constexpr std::uint8_t HID_DESCRIPTOR_LEN = 9;

Bytes hid_descriptor()
{
    return {HID_DESCRIPTOR_LEN, 0x21, 0x11, 0x01, 0, 1,  // HID 1.11, no country, one descriptor:
            0x22, lo(REPORT_DESCRIPTOR.size()), hi(REPORT_DESCRIPTOR.size())};  // the report descriptor
}

Bytes config_descriptor()
{
    constexpr std::uint8_t total = 9 + 9 + HID_DESCRIPTOR_LEN + 7;
    Bytes c = {
        9, 0x02, total, 0, 1, 1, 0, 0x80, 50,  // one interface, configuration 1, bus powered, 100 mA
        9, 0x04, 0, 0, 1, 0x03, 0, 0, 0,       // interface 0: HID, no boot protocol, one endpoint
    };
    const Bytes hid = hid_descriptor();
    c.insert(c.end(), hid.begin(), hid.end());
    const Bytes ep = {7, 0x05, INTERRUPT_IN_EP, 0x03, REPORT_SIZE, 0, 10};  // interrupt IN, every 10 ms
    c.insert(c.end(), ep.begin(), ep.end());
    return c;
}

// clang-format on

// The serial number is the device's channel, so that the guest can tell
// which of several identical readers is which.
Bytes string_descriptor(std::uint8_t index, std::string_view serial)
{
    if (index == 0)
        return {4, 0x03, 0x09, 0x04}; // US English
    std::string_view text;
    if (index == 1)
        text = "quodlin test bench";
    else if (index == 2)
        text = "Simulated reader";
    else if (index == 3)
        text = serial;
    else
        return {};
    Bytes out{static_cast<std::uint8_t>(2 + 2 * text.size()), 0x03};
    for (char c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

// ---- Device descriptions ------------------------------------------------------

struct Served {
    model::Scenario scenario;
    int delay_ms = 0;
};

Served parse_device(const std::string &text)
{
    std::size_t plus = text.find('+');
    Served served{model::scenario(text.substr(0, plus)), 0};
    model::Scenario &s = served.scenario;
    if (s.devices.empty())
        throw std::invalid_argument("scenario " + s.name + " has no device to serve");
    while (plus != std::string::npos) {
        const std::size_t next = text.find('+', plus + 1);
        const std::string mod = text.substr(plus + 1, next == std::string::npos ? next : next - plus - 1);
        const std::size_t colon = mod.find(':');
        const std::string key = mod.substr(0, colon);
        const std::string val = colon == std::string::npos ? "" : mod.substr(colon + 1);
        if (key == "stall-write" || key == "stall-read") {
            const model::Op op = key == "stall-write" ? model::Op::Write : model::Op::Read;
            s = model::with_fault(std::move(s), {op, std::stoi(val), model::FaultKind::Status, EPIPE});
        } else if (key == "pid") {
            s.devices[0].pid = static_cast<std::uint16_t>(std::stoul(val, nullptr, 16));
        } else if (key == "delay") {
            served.delay_ms = std::stoi(val);
        } else {
            throw std::invalid_argument("unknown change '" + mod + "' in " + text);
        }
        plus = next;
    }
    return served;
}

// ---- The served devices --------------------------------------------------------

struct Options {
    std::vector<std::string> sockets;
    std::string trace_dir;
    bool verbose = false;
    bool count = false;
    std::vector<std::string> devices;
};

// An answer to the tool held back until its time comes.
struct Pending {
    std::int64_t due_ns;
    std::uint64_t id;
    usb_redir_control_packet_header header;
    Bytes data;
};

struct Sim;

// One usb-redir connection, and the device plugged into it, if any.
struct Channel {
    Sim *sim = nullptr;
    std::size_t index = 0;
    std::string serial;
    int listen_fd = -1;
    int fd = -1;
    usbredirparser *parser = nullptr;
    bool hello = false;
    std::optional<model::DeviceModel> dev;
    std::vector<model::Event> unknown; // stalled requests no one should make
    std::vector<Pending> pending;
    std::uint8_t configuration = 0;
    bool configured_once = false;
    bool awaiting_ack = false;
};

struct Sim {
    Options opt;
    std::vector<Served> scenarios;
    std::size_t current = 0;
    std::vector<Channel> channels;
    bool done = false;
    std::int64_t t0 = 0;
};

Channel &channel_of(void *priv) { return *static_cast<Channel *>(priv); }

// With --verbose: what happens, stamped in milliseconds since the start.
void note(const Sim &s, const std::string &what)
{
    if (s.opt.verbose)
        std::fprintf(stderr, "sim: %8.1f %s\n", static_cast<double>(now_ns() - s.t0) / 1e6, what.c_str());
}

std::string hex(const Bytes &b)
{
    std::string out;
    char buf[4];
    for (std::uint8_t x : b) {
        std::snprintf(buf, sizeof buf, "%s%02x", out.empty() ? "" : " ", x);
        out += buf;
    }
    return out;
}

void write_trace(const Channel &ch)
{
    const Sim &s = *ch.sim;
    if (s.opt.trace_dir.empty() || !ch.dev)
        return;
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%02zu-%zu.trace", s.opt.trace_dir.c_str(), s.current, ch.index);
    FILE *f = std::fopen(path, "w");
    if (f == nullptr) {
        std::fprintf(stderr, "sim: cannot write %s: %s\n", path, std::strerror(errno));
        return;
    }
    auto line = [&](const char *what, const model::Event &e) {
        std::fprintf(f, "%s %lld %d %02x %02x %04x %04x %u %s\n", what, static_cast<long long>((e.t_ns - s.t0) / 1000),
                     e.result, e.setup.bmRequestType, e.setup.bRequest, e.setup.wValue, e.setup.wIndex, e.setup.wLength,
                     hex(e.data).c_str());
    };
    for (const model::Event &e : ch.dev->trace().events)
        if (e.kind == model::EventKind::Control)
            line(e.setup.bRequest == model::HID_SET_REPORT ? "SET" : "GET", e);
    for (const model::Event &e : ch.unknown)
        line("OTHER", e);
    std::fclose(f);
}

// Plugs in the current scenario's device for this channel, if it has one.
void announce(Channel &ch)
{
    Sim &s = *ch.sim;
    const model::Scenario &sc = s.scenarios[s.current].scenario;
    if (!ch.hello || ch.index >= sc.devices.size())
        return;
    model::Device d = sc.devices[ch.index];
    // The guest's kernel keeps the interface bookkeeping; the model answers
    // only as the device, for whoever holds the interface.
    d.bound = false;
    ch.dev.emplace(d);
    ch.configuration = 0;
    ch.configured_once = false;
    ch.unknown.clear();
    char what[128];
    std::snprintf(what, sizeof what, "plugging in %s device %zu (%04x:%04x)", s.opt.devices[s.current].c_str(),
                  ch.index, d.vid, d.pid);
    note(s, what);

    usb_redir_interface_info_header ii = {};
    ii.interface_count = 1;
    ii.interface[0] = 0;
    ii.interface_class[0] = 0x03;
    usbredirparser_send_interface_info(ch.parser, &ii);

    usb_redir_ep_info_header ep = {};
    for (auto &t : ep.type)
        t = usb_redir_type_invalid;
    ep.type[0] = ep.type[16] = usb_redir_type_control;
    ep.max_packet_size[0] = ep.max_packet_size[16] = 64;
    const int in1 = 16 + (INTERRUPT_IN_EP & 0x0f);
    ep.type[in1] = usb_redir_type_interrupt;
    ep.interval[in1] = 10;
    ep.interface[in1] = 0;
    ep.max_packet_size[in1] = REPORT_SIZE;
    usbredirparser_send_ep_info(ch.parser, &ep);

    usb_redir_device_connect_header dc = {};
    dc.speed = usb_redir_speed_full;
    dc.vendor_id = d.vid;
    dc.product_id = d.pid;
    dc.device_version_bcd = 0x0100;
    usbredirparser_send_device_connect(ch.parser, &dc);
}

void unplug(Channel &ch)
{
    write_trace(ch);
    note(*ch.sim, "unplugging device " + std::to_string(ch.index));
    usbredirparser_send_device_disconnect(ch.parser);
    ch.awaiting_ack = true;
}

// Once every device of the scenario is gone, the next scenario's come.
void maybe_next_scenario(Sim &s)
{
    for (const Channel &ch : s.channels)
        if (ch.dev || ch.awaiting_ack)
            return;
    if (s.current + 1 >= s.scenarios.size()) {
        note(s, "all scenarios served");
        return;
    }
    ++s.current;
    for (Channel &ch : s.channels)
        announce(ch);
}

std::uint8_t redir_status(const model::TransferAnswer &a)
{
    if (a.kind == model::TransferAnswer::SubmitError)
        return a.error == EPIPE ? usb_redir_stall : usb_redir_ioerror;
    if (a.status == 0)
        return usb_redir_success;
    if (a.status == -EPIPE)
        return usb_redir_stall;
    if (a.status == -ETIMEDOUT)
        return usb_redir_timeout;
    return usb_redir_ioerror;
}

// The standard and HID class requests the kernel makes on its own. Returns
// false for a request the device stalls.
bool kernel_request(const Channel &ch, const usb_redir_control_packet_header &h, Bytes &answer)
{
    const std::uint8_t type = hi(h.value);
    const std::uint8_t index = lo(h.value);
    switch (h.requesttype) {
    case 0x80:                   // standard, device
        if (h.request == 0x06) { // GET_DESCRIPTOR
            if (type == 0x01)
                answer = device_descriptor(ch.dev->device());
            else if (type == 0x02 && index == 0)
                answer = config_descriptor();
            else if (type == 0x03)
                answer = string_descriptor(index, ch.serial);
            // A full-speed-only device has no qualifier: stalling says so.
            return !answer.empty();
        }
        if (h.request == 0x00) { // GET_STATUS
            answer = {0, 0};
            return true;
        }
        return false;
    case 0x81: // standard, interface
        if (h.request == 0x06 && h.index == 0) {
            if (type == 0x22)
                answer.assign(REPORT_DESCRIPTOR.begin(), REPORT_DESCRIPTOR.end());
            else if (type == 0x21)
                answer = hid_descriptor();
            return !answer.empty();
        }
        if (h.request == 0x00) {
            answer = {0, 0};
            return true;
        }
        return false;
    case 0x82: // standard, endpoint: GET_STATUS
        if (h.request == 0x00) {
            answer = {0, 0};
            return true;
        }
        return false;
    case 0x00:
    case 0x01:
    case 0x02: // SET_FEATURE / CLEAR_FEATURE: nothing to keep
        return h.request == 0x01 || h.request == 0x03;
    case 0x21:
        return h.request == 0x0a; // SET_IDLE
    default:
        return false;
    }
}

// Sends the held answers whose time has come, in the order they were made.
// Returns the milliseconds until the next one is due, or -1 for none.
int send_due(Channel &ch)
{
    const std::int64_t now = now_ns();
    std::size_t n = 0;
    while (n < ch.pending.size() && ch.pending[n].due_ns <= now) {
        Pending &p = ch.pending[n];
        usbredirparser_send_control_packet(ch.parser, p.id, &p.header, p.data.empty() ? nullptr : p.data.data(),
                                           static_cast<int>(p.data.size()));
        ++n;
    }
    ch.pending.erase(ch.pending.begin(), ch.pending.begin() + static_cast<std::ptrdiff_t>(n));
    if (ch.pending.empty())
        return -1;
    return static_cast<int>((ch.pending.front().due_ns - now) / 1000000 + 1);
}

bool is_tool_request(const usb_redir_control_packet_header &h)
{
    const bool set = h.requesttype == 0x21 && h.request == model::HID_SET_REPORT;
    const bool get = h.requesttype == 0xa1 && h.request == model::HID_GET_REPORT;
    return (set || get) && h.value == 0x0300 && h.index == 0;
}

// ---- usbredirparser callbacks ----------------------------------------------------

void on_log(void *priv, int level, const char *msg)
{
    const Channel &ch = channel_of(priv);
    if (level <= usbredirparser_warning || ch.sim->opt.verbose)
        std::fprintf(stderr, "usbredir %zu: %s\n", ch.index, msg);
}

int on_read(void *priv, std::uint8_t *data, int count)
{
    Channel &ch = channel_of(priv);
    const ssize_t n = ::read(ch.fd, data, static_cast<size_t>(count));
    if (n < 0)
        return errno == EAGAIN || errno == EINTR ? 0 : -1;
    if (n == 0) {
        ch.sim->done = true; // QEMU went away
        return -1;
    }
    return static_cast<int>(n);
}

int on_write(void *priv, std::uint8_t *data, int count)
{
    // A guest that powered off leaves a closed socket: no SIGPIPE for that.
    const ssize_t n = ::send(channel_of(priv).fd, data, static_cast<size_t>(count), MSG_NOSIGNAL);
    if (n < 0)
        return errno == EAGAIN || errno == EINTR ? 0 : -1;
    return static_cast<int>(n);
}

void on_hello(void *priv, usb_redir_hello_header *hello)
{
    Channel &ch = channel_of(priv);
    note(*ch.sim, "QEMU says hello on " + std::to_string(ch.index) + ": " + hello->version);
    ch.hello = true;
    announce(ch);
}

void on_reset(void *priv) { note(*channel_of(priv).sim, "bus reset on " + std::to_string(channel_of(priv).index)); }

void on_set_configuration(void *priv, std::uint64_t id, usb_redir_set_configuration_header *h)
{
    Channel &ch = channel_of(priv);
    usb_redir_configuration_status_header st = {};
    if (h->configuration > 1) {
        st.status = usb_redir_stall;
    } else {
        ch.configuration = h->configuration;
        st.status = usb_redir_success;
    }
    st.configuration = ch.configuration;
    usbredirparser_send_configuration_status(ch.parser, id, &st);
    if (ch.configuration == 1)
        ch.configured_once = true;
    else if (ch.configured_once && !ch.awaiting_ack)
        unplug(ch); // the guest is done with this device
}

void on_get_configuration(void *priv, std::uint64_t id)
{
    Channel &ch = channel_of(priv);
    usb_redir_configuration_status_header st = {};
    st.status = usb_redir_success;
    st.configuration = ch.configuration;
    usbredirparser_send_configuration_status(ch.parser, id, &st);
}

void on_set_alt_setting(void *priv, std::uint64_t id, usb_redir_set_alt_setting_header *h)
{
    usb_redir_alt_setting_status_header st = {};
    st.status = h->interface == 0 && h->alt == 0 ? usb_redir_success : usb_redir_stall;
    st.interface = h->interface;
    st.alt = 0;
    usbredirparser_send_alt_setting_status(channel_of(priv).parser, id, &st);
}

void on_get_alt_setting(void *priv, std::uint64_t id, usb_redir_get_alt_setting_header *h)
{
    usb_redir_alt_setting_status_header st = {};
    st.status = h->interface == 0 ? usb_redir_success : usb_redir_inval;
    st.interface = h->interface;
    st.alt = 0;
    usbredirparser_send_alt_setting_status(channel_of(priv).parser, id, &st);
}

// usbhid polls the Input report endpoint while the device is open. The
// reader never has anything to say there.
void on_start_interrupt(void *priv, std::uint64_t id, usb_redir_start_interrupt_receiving_header *h)
{
    usb_redir_interrupt_receiving_status_header st = {};
    st.status = h->endpoint == INTERRUPT_IN_EP ? usb_redir_success : usb_redir_inval;
    st.endpoint = h->endpoint;
    usbredirparser_send_interrupt_receiving_status(channel_of(priv).parser, id, &st);
}

void on_stop_interrupt(void *priv, std::uint64_t id, usb_redir_stop_interrupt_receiving_header *h)
{
    usb_redir_interrupt_receiving_status_header st = {};
    st.status = usb_redir_success;
    st.endpoint = h->endpoint;
    usbredirparser_send_interrupt_receiving_status(channel_of(priv).parser, id, &st);
}

void on_cancel(void *priv, std::uint64_t id)
{
    // Every answered transfer is already on its way; only a model transfer
    // that never completes can still be pending, and it stays so.
    note(*channel_of(priv).sim, "cancel of " + std::to_string(id));
}

void on_disconnect_ack(void *priv)
{
    Channel &ch = channel_of(priv);
    ch.awaiting_ack = false;
    ch.dev.reset();
    ch.pending.clear();
    maybe_next_scenario(*ch.sim);
}

void on_control(void *priv, std::uint64_t id, usb_redir_control_packet_header *h, std::uint8_t *data, int len)
{
    Channel &ch = channel_of(priv);
    const Sim &s = *ch.sim;
    usb_redir_control_packet_header reply = *h;
    Bytes out;
    if (data != nullptr) {
        out.assign(data, data + len);
        usbredirparser_free_packet_data(ch.parser, data);
    }
    const bool in = (h->requesttype & 0x80) != 0;
    const model::Setup setup{h->requesttype, h->request, h->value, h->index, h->length};
    Bytes answer;
    if (!ch.dev) {
        reply.status = usb_redir_ioerror;
    } else if (is_tool_request(*h)) {
        const model::TransferAnswer a = ch.dev->control(setup, out, now_ns());
        if (a.kind == model::TransferAnswer::Never)
            return; // the transfer stays pending
        reply.status = redir_status(a);
        answer = a.data;
    } else {
        const bool known = kernel_request(ch, *h, answer);
        reply.status = known ? usb_redir_success : usb_redir_stall;
        const bool qualifier = h->requesttype == 0x80 && h->request == 0x06 && hi(h->value) == 0x06;
        if (!known && !qualifier)
            ch.unknown.push_back({model::EventKind::Control, now_ns(), -EPIPE, setup, out});
    }
    if (in) {
        if (answer.size() > h->length)
            answer.resize(h->length);
        if (reply.status != usb_redir_success)
            answer.clear();
        reply.length = static_cast<std::uint16_t>(answer.size());
    } else {
        reply.length = reply.status == usb_redir_success ? static_cast<std::uint16_t>(out.size()) : 0;
    }
    if (s.opt.verbose) {
        char what[96];
        std::snprintf(what, sizeof what, "%zu: ctrl %02x %02x %04x %04x %u -> %u [", ch.index, h->requesttype,
                      h->request, h->value, h->index, h->length, reply.status);
        note(s, what + hex(in ? answer : out) + "]");
    }
    const int delay_ms = ch.dev && is_tool_request(*h) ? s.scenarios[s.current].delay_ms : 0;
    ch.pending.push_back({now_ns() + delay_ms * 1000000LL, id, reply, in ? answer : Bytes()});
    send_due(ch);
}

void on_interrupt(void *priv, std::uint64_t id, usb_redir_interrupt_packet_header *h, std::uint8_t *data, int)
{
    Channel &ch = channel_of(priv);
    if (data != nullptr)
        usbredirparser_free_packet_data(ch.parser, data);
    usb_redir_interrupt_packet_header reply = *h;
    reply.status = usb_redir_stall; // no interrupt OUT endpoint
    reply.length = 0;
    usbredirparser_send_interrupt_packet(ch.parser, id, &reply, nullptr, 0);
}

// ---- Sockets and main loop ------------------------------------------------------

int listen_on(const std::string &path)
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    const std::string tmp = path + ".new";
    if (tmp.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "sim: socket path too long: %s\n", path.c_str());
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // Bound under a temporary name and renamed, so whoever waits for the
    // socket to appear finds it already listening.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", tmp.c_str());
    ::unlink(tmp.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || ::listen(fd, 1) < 0 ||
        ::rename(tmp.c_str(), path.c_str()) < 0) {
        std::fprintf(stderr, "sim: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

// Takes QEMU's connection on a channel and starts the protocol on it.
bool connect_channel(Channel &ch)
{
    ch.fd = ::accept4(ch.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (ch.fd < 0)
        return errno == EAGAIN || errno == EINTR;
    ::close(ch.listen_fd);
    ch.listen_fd = -1;
    ::unlink(ch.sim->opt.sockets[ch.index].c_str());

    usbredirparser *p = usbredirparser_create();
    if (p == nullptr)
        return false;
    ch.parser = p;
    p->priv = &ch;
    p->log_func = on_log;
    p->read_func = on_read;
    p->write_func = on_write;
    p->hello_func = on_hello;
    p->reset_func = on_reset;
    p->set_configuration_func = on_set_configuration;
    p->get_configuration_func = on_get_configuration;
    p->set_alt_setting_func = on_set_alt_setting;
    p->get_alt_setting_func = on_get_alt_setting;
    p->start_interrupt_receiving_func = on_start_interrupt;
    p->stop_interrupt_receiving_func = on_stop_interrupt;
    p->cancel_data_packet_func = on_cancel;
    p->device_disconnect_ack_func = on_disconnect_ack;
    p->control_packet_func = on_control;
    p->interrupt_packet_func = on_interrupt;

    std::uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    for (int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_filter, usb_redir_cap_device_disconnect_ack,
                    usb_redir_cap_ep_info_max_packet_size, usb_redir_cap_64bits_ids, usb_redir_cap_32bits_bulk_length})
        usbredirparser_caps_set_cap(caps, cap);
    usbredirparser_init(p, "quodlin-usbredir-sim", caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);
    return true;
}

// Closes what a channel holds, whatever state the run left it in.
struct Channels {
    std::vector<Channel> &all;
    explicit Channels(std::vector<Channel> &c) : all(c) {}
    Channels(const Channels &) = delete;
    Channels &operator=(const Channels &) = delete;
    ~Channels()
    {
        for (Channel &ch : all) {
            if (ch.parser != nullptr)
                usbredirparser_destroy(ch.parser);
            if (ch.fd >= 0)
                ::close(ch.fd);
            if (ch.listen_fd >= 0)
                ::close(ch.listen_fd);
        }
    }
};

int serve(Sim &s)
{
    s.channels.resize(s.opt.sockets.size());
    const Channels guard(s.channels);
    for (std::size_t i = 0; i < s.channels.size(); ++i) {
        Channel &ch = s.channels[i];
        ch.sim = &s;
        ch.index = i;
        ch.serial = std::to_string(i);
        ch.listen_fd = listen_on(s.opt.sockets[i]);
        if (ch.listen_fd < 0)
            return 1;
    }

    std::vector<pollfd> fds(s.channels.size());
    while (!s.done) {
        int wait_ms = -1;
        for (std::size_t i = 0; i < s.channels.size(); ++i) {
            Channel &ch = s.channels[i];
            if (ch.parser == nullptr) {
                fds[i] = {ch.listen_fd, POLLIN, 0};
                continue;
            }
            const int due = send_due(ch);
            if (due >= 0 && (wait_ms < 0 || due < wait_ms))
                wait_ms = due;
            fds[i] = {ch.fd, static_cast<short>(POLLIN | (usbredirparser_has_data_to_write(ch.parser) ? POLLOUT : 0)),
                      0};
        }
        if (::poll(fds.data(), fds.size(), wait_ms) < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "sim: poll: %s\n", std::strerror(errno));
            return 1;
        }
        for (std::size_t i = 0; i < s.channels.size() && !s.done; ++i) {
            Channel &ch = s.channels[i];
            const short ev = fds[i].revents;
            if (ch.parser == nullptr) {
                if ((ev & POLLIN) != 0 && !connect_channel(ch)) {
                    std::fprintf(stderr, "sim: cannot take channel %zu: %s\n", i, std::strerror(errno));
                    return 1;
                }
                continue;
            }
            if ((ev & (POLLIN | POLLHUP | POLLERR)) != 0 && usbredirparser_do_read(ch.parser) != 0)
                s.done = true;
            else if ((ev & POLLOUT) != 0 && usbredirparser_do_write(ch.parser) != 0)
                s.done = true;
        }
    }
    // QEMU has gone (the guest powered off): keep what the last devices saw.
    for (const Channel &ch : s.channels)
        write_trace(ch);
    return 0;
}

int usage()
{
    std::fputs("usage: quodlin-usbredir-sim --socket PATH... [--trace-dir DIR] [--verbose] DEVICES...\n"
               "       quodlin-usbredir-sim --count DEVICES...\n"
               "  DEVICES: NAME[+stall-write:N][+stall-read:N][+pid:XXXX][+delay:MS]\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    Sim s;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--socket" && i + 1 < argc)
            s.opt.sockets.emplace_back(argv[++i]);
        else if (a == "--trace-dir" && i + 1 < argc)
            s.opt.trace_dir = argv[++i];
        else if (a == "--verbose")
            s.opt.verbose = true;
        else if (a == "--count")
            s.opt.count = true;
        else if (!a.empty() && a[0] == '-')
            return usage();
        else
            s.opt.devices.emplace_back(a);
    }
    if ((s.opt.sockets.empty() && !s.opt.count) || s.opt.devices.empty())
        return usage();
    try {
        for (const std::string &d : s.opt.devices) {
            s.scenarios.push_back(parse_device(d));
            const std::size_t n = s.scenarios.back().scenario.devices.size();
            if (s.opt.count)
                std::printf("%zu\n", n);
            else if (n > s.opt.sockets.size())
                throw std::invalid_argument(d + " has more devices than there are sockets");
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "sim: %s\n", e.what());
        return 2;
    }
    if (s.opt.count)
        return std::fflush(stdout) == 0 ? 0 : 1;
    s.t0 = now_ns();
    return serve(s);
}
