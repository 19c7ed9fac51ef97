// Serves the simulated reader to a QEMU usb-redir device: the guest's kernel
// enumerates it over the usbredir protocol, binds usbhid to its interface,
// and the tool inside the guest talks to it like a real reader.
//
//   quodlin-usbredir-sim --socket PATH [--trace-dir DIR] [--verbose] DEVICE...
//
// Each DEVICE names a scenario of the device model, optionally changed:
//   NAME[+stall-write:N][+stall-read:N][+pid:XXXX][+delay:MS]
// where delay holds every answer to the tool for MS milliseconds, long enough
// for the guest to see the tool's claim even when a transfer fails at once.
// The scenarios are served one after the other. When the guest sets
// configuration 0 the current device unplugs and the next one plugs in, so
// one boot can run them all. Only the first device of a scenario is served.
//
// The kernel's own requests (descriptors, SET_IDLE, configuration) are
// answered here. Only the Feature report 0 SET_REPORT and GET_REPORT reach
// the model: they are the tool's traffic, and each scenario's are written to
// DIR/NN.trace, one line per transfer, with its setup packet:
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
        1,    2,    0,             // manufacturer, product, no serial number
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

Bytes string_descriptor(std::uint8_t index)
{
    if (index == 0)
        return {4, 0x03, 0x09, 0x04}; // US English
    std::string_view text;
    if (index == 1)
        text = "quodlin test bench";
    else if (index == 2)
        text = "Simulated reader";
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

// ---- The served device ---------------------------------------------------------

struct Options {
    std::string socket;
    std::string trace_dir;
    bool verbose = false;
    std::vector<std::string> devices;
};

// An answer to the tool held back until its time comes.
struct Pending {
    std::int64_t due_ns;
    std::uint64_t id;
    usb_redir_control_packet_header header;
    Bytes data;
};

struct Sim {
    Options opt;
    std::vector<Served> scenarios;
    std::vector<Pending> pending;
    std::size_t current = 0;
    std::optional<model::DeviceModel> dev;
    std::vector<model::Event> unknown; // stalled requests no one should make
    std::uint8_t configuration = 0;
    bool configured_once = false;
    bool awaiting_ack = false;
    bool done = false;
    int fd = -1;
    usbredirparser *parser = nullptr;
    std::int64_t t0 = 0;
};

Sim &sim_of(void *priv) { return *static_cast<Sim *>(priv); }

void note(const Sim &s, const std::string &what)
{
    if (s.opt.verbose)
        std::fprintf(stderr, "sim: %s\n", what.c_str());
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

void write_trace(const Sim &s)
{
    if (s.opt.trace_dir.empty() || !s.dev)
        return;
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%02zu.trace", s.opt.trace_dir.c_str(), s.current);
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
    for (const model::Event &e : s.dev->trace().events)
        if (e.kind == model::EventKind::Control)
            line(e.setup.bRequest == model::HID_SET_REPORT ? "SET" : "GET", e);
    for (const model::Event &e : s.unknown)
        line("OTHER", e);
    std::fclose(f);
}

void announce(Sim &s)
{
    const model::Scenario &sc = s.scenarios[s.current].scenario;
    model::Device d = sc.devices[0];
    // The guest's kernel keeps the interface bookkeeping; the model answers
    // only as the device, for whoever holds the interface.
    d.bound = false;
    s.dev.emplace(d);
    s.configuration = 0;
    s.configured_once = false;
    s.unknown.clear();
    if (s.opt.verbose)
        std::fprintf(stderr, "sim: plugging in %s (%04x:%04x)\n", s.opt.devices[s.current].c_str(), d.vid, d.pid);

    usb_redir_interface_info_header ii = {};
    ii.interface_count = 1;
    ii.interface[0] = 0;
    ii.interface_class[0] = 0x03;
    usbredirparser_send_interface_info(s.parser, &ii);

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
    usbredirparser_send_ep_info(s.parser, &ep);

    usb_redir_device_connect_header dc = {};
    dc.speed = usb_redir_speed_full;
    dc.vendor_id = d.vid;
    dc.product_id = d.pid;
    dc.device_version_bcd = 0x0100;
    usbredirparser_send_device_connect(s.parser, &dc);
}

void unplug(Sim &s)
{
    write_trace(s);
    if (s.opt.verbose)
        std::fprintf(stderr, "sim: unplugging %s\n", s.opt.devices[s.current].c_str());
    usbredirparser_send_device_disconnect(s.parser);
    s.awaiting_ack = true;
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
bool kernel_request(const Sim &s, const usb_redir_control_packet_header &h, Bytes &answer)
{
    const std::uint8_t type = hi(h.value);
    const std::uint8_t index = lo(h.value);
    switch (h.requesttype) {
    case 0x80:                   // standard, device
        if (h.request == 0x06) { // GET_DESCRIPTOR
            if (type == 0x01)
                answer = device_descriptor(s.dev->device());
            else if (type == 0x02 && index == 0)
                answer = config_descriptor();
            else if (type == 0x03)
                answer = string_descriptor(index);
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
int send_due(Sim &s)
{
    const std::int64_t now = now_ns();
    std::size_t n = 0;
    while (n < s.pending.size() && s.pending[n].due_ns <= now) {
        Pending &p = s.pending[n];
        usbredirparser_send_control_packet(s.parser, p.id, &p.header, p.data.empty() ? nullptr : p.data.data(),
                                           static_cast<int>(p.data.size()));
        ++n;
    }
    s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(n));
    if (s.pending.empty())
        return -1;
    return static_cast<int>((s.pending.front().due_ns - now) / 1000000 + 1);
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
    if (level <= usbredirparser_warning || sim_of(priv).opt.verbose)
        std::fprintf(stderr, "usbredir: %s\n", msg);
}

int on_read(void *priv, std::uint8_t *data, int count)
{
    const ssize_t n = ::read(sim_of(priv).fd, data, static_cast<size_t>(count));
    if (n < 0)
        return errno == EAGAIN || errno == EINTR ? 0 : -1;
    if (n == 0) {
        sim_of(priv).done = true; // QEMU went away
        return -1;
    }
    return static_cast<int>(n);
}

int on_write(void *priv, std::uint8_t *data, int count)
{
    // A guest that powered off leaves a closed socket: no SIGPIPE for that.
    const ssize_t n = ::send(sim_of(priv).fd, data, static_cast<size_t>(count), MSG_NOSIGNAL);
    if (n < 0)
        return errno == EAGAIN || errno == EINTR ? 0 : -1;
    return static_cast<int>(n);
}

void on_hello(void *priv, usb_redir_hello_header *hello)
{
    Sim &s = sim_of(priv);
    note(s, std::string("QEMU says hello: ") + hello->version);
    announce(s);
}

void on_reset(void *priv) { note(sim_of(priv), "bus reset"); }

void on_set_configuration(void *priv, std::uint64_t id, usb_redir_set_configuration_header *h)
{
    Sim &s = sim_of(priv);
    usb_redir_configuration_status_header st = {};
    if (h->configuration > 1) {
        st.status = usb_redir_stall;
        st.configuration = s.configuration;
    } else {
        s.configuration = h->configuration;
        st.status = usb_redir_success;
        st.configuration = s.configuration;
    }
    usbredirparser_send_configuration_status(s.parser, id, &st);
    if (s.configuration == 1)
        s.configured_once = true;
    else if (s.configured_once && !s.awaiting_ack)
        unplug(s); // the guest's sign that this scenario is over
}

void on_get_configuration(void *priv, std::uint64_t id)
{
    Sim &s = sim_of(priv);
    usb_redir_configuration_status_header st = {};
    st.status = usb_redir_success;
    st.configuration = s.configuration;
    usbredirparser_send_configuration_status(s.parser, id, &st);
}

void on_set_alt_setting(void *priv, std::uint64_t id, usb_redir_set_alt_setting_header *h)
{
    usb_redir_alt_setting_status_header st = {};
    st.status = h->interface == 0 && h->alt == 0 ? usb_redir_success : usb_redir_stall;
    st.interface = h->interface;
    st.alt = 0;
    usbredirparser_send_alt_setting_status(sim_of(priv).parser, id, &st);
}

void on_get_alt_setting(void *priv, std::uint64_t id, usb_redir_get_alt_setting_header *h)
{
    usb_redir_alt_setting_status_header st = {};
    st.status = h->interface == 0 ? usb_redir_success : usb_redir_inval;
    st.interface = h->interface;
    st.alt = 0;
    usbredirparser_send_alt_setting_status(sim_of(priv).parser, id, &st);
}

// usbhid polls the Input report endpoint while the device is open. The
// reader never has anything to say there.
void on_start_interrupt(void *priv, std::uint64_t id, usb_redir_start_interrupt_receiving_header *h)
{
    usb_redir_interrupt_receiving_status_header st = {};
    st.status = h->endpoint == INTERRUPT_IN_EP ? usb_redir_success : usb_redir_inval;
    st.endpoint = h->endpoint;
    usbredirparser_send_interrupt_receiving_status(sim_of(priv).parser, id, &st);
}

void on_stop_interrupt(void *priv, std::uint64_t id, usb_redir_stop_interrupt_receiving_header *h)
{
    usb_redir_interrupt_receiving_status_header st = {};
    st.status = usb_redir_success;
    st.endpoint = h->endpoint;
    usbredirparser_send_interrupt_receiving_status(sim_of(priv).parser, id, &st);
}

void on_cancel(void *priv, std::uint64_t id)
{
    // Every answered transfer is already on its way; only a model transfer
    // that never completes can still be pending, and it stays so.
    note(sim_of(priv), "cancel of " + std::to_string(id));
}

void on_disconnect_ack(void *priv)
{
    Sim &s = sim_of(priv);
    s.awaiting_ack = false;
    s.dev.reset();
    s.pending.clear();
    if (s.current + 1 < s.scenarios.size()) {
        ++s.current;
        announce(s);
    } else {
        note(s, "all scenarios served");
    }
}

void on_control(void *priv, std::uint64_t id, usb_redir_control_packet_header *h, std::uint8_t *data, int len)
{
    Sim &s = sim_of(priv);
    usb_redir_control_packet_header reply = *h;
    Bytes out;
    if (data != nullptr) {
        out.assign(data, data + len);
        usbredirparser_free_packet_data(s.parser, data);
    }
    const bool in = (h->requesttype & 0x80) != 0;
    Bytes answer;
    if (!s.dev) {
        reply.status = usb_redir_ioerror;
        reply.length = 0;
    } else if (is_tool_request(*h)) {
        const model::Setup setup{h->requesttype, h->request, h->value, h->index, h->length};
        const model::TransferAnswer a = s.dev->control(setup, out, now_ns());
        if (a.kind == model::TransferAnswer::Never)
            return; // the transfer stays pending
        reply.status = redir_status(a);
        answer = a.data;
    } else {
        const bool known = kernel_request(s, *h, answer);
        reply.status = known ? usb_redir_success : usb_redir_stall;
        const bool qualifier = h->requesttype == 0x80 && h->request == 0x06 && hi(h->value) == 0x06;
        if (!known && !qualifier) {
            const model::Setup setup{h->requesttype, h->request, h->value, h->index, h->length};
            s.unknown.push_back({model::EventKind::Control, now_ns(), -EPIPE, setup, out});
        }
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
    if (s.opt.verbose)
        std::fprintf(stderr, "sim: ctrl %02x %02x %04x %04x %u -> %u [%s]\n", h->requesttype, h->request, h->value,
                     h->index, h->length, reply.status, hex(in ? answer : out).c_str());
    const int delay_ms = is_tool_request(*h) ? s.scenarios[s.current].delay_ms : 0;
    s.pending.push_back({now_ns() + delay_ms * 1000000LL, id, reply, in ? answer : Bytes()});
    send_due(s);
}

void on_interrupt(void *priv, std::uint64_t id, usb_redir_interrupt_packet_header *h, std::uint8_t *data, int)
{
    Sim &s = sim_of(priv);
    if (data != nullptr)
        usbredirparser_free_packet_data(s.parser, data);
    usb_redir_interrupt_packet_header reply = *h;
    reply.status = usb_redir_stall; // no interrupt OUT endpoint
    reply.length = 0;
    usbredirparser_send_interrupt_packet(s.parser, id, &reply, nullptr, 0);
}

// ---- Socket and main loop -------------------------------------------------------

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

struct Parser {
    usbredirparser *p = usbredirparser_create();
    Parser() = default;
    Parser(const Parser &) = delete;
    Parser &operator=(const Parser &) = delete;
    ~Parser()
    {
        if (p != nullptr)
            usbredirparser_destroy(p);
    }
};

int listen_on(const std::string &path)
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "sim: socket path too long: %s\n", path.c_str());
        return -1;
    }
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Bound under a temporary name and renamed, so whoever waits for the
    // socket to appear finds it already listening.
    const std::string tmp = path + ".new";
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

int usage()
{
    std::fputs("usage: quodlin-usbredir-sim --socket PATH [--trace-dir DIR] [--verbose] DEVICE...\n"
               "  DEVICE: NAME[+stall-write:N][+stall-read:N][+pid:XXXX][+delay:MS]\n",
               stderr);
    return 2;
}

int serve(Sim &s)
{
    const Fd listener(listen_on(s.opt.socket));
    if (listener.fd < 0)
        return 1;
    const Fd conn(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (conn.fd < 0) {
        std::fprintf(stderr, "sim: accept: %s\n", std::strerror(errno));
        return 1;
    }
    ::unlink(s.opt.socket.c_str());
    s.fd = conn.fd;

    Parser parser;
    usbredirparser *p = parser.p;
    s.parser = p;
    p->priv = &s;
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

    while (!s.done) {
        const int wait_ms = send_due(s);
        pollfd pfd = {conn.fd, POLLIN, 0};
        if (usbredirparser_has_data_to_write(p))
            pfd.events |= POLLOUT;
        if (::poll(&pfd, 1, wait_ms) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if ((pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && usbredirparser_do_read(p) != 0)
            break;
        if ((pfd.revents & POLLOUT) != 0 && usbredirparser_do_write(p) != 0)
            break;
    }
    // QEMU has gone (the guest powered off): keep what the last device saw.
    if (s.dev)
        write_trace(s);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    Sim s;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--socket" && i + 1 < argc)
            s.opt.socket = argv[++i];
        else if (a == "--trace-dir" && i + 1 < argc)
            s.opt.trace_dir = argv[++i];
        else if (a == "--verbose")
            s.opt.verbose = true;
        else if (!a.empty() && a[0] == '-')
            return usage();
        else
            s.opt.devices.emplace_back(a);
    }
    if (s.opt.socket.empty() || s.opt.devices.empty())
        return usage();
    try {
        for (const std::string &d : s.opt.devices)
            s.scenarios.push_back(parse_device(d));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "sim: %s\n", e.what());
        return 2;
    }
    s.t0 = now_ns();
    return serve(s);
}
