// SPDX-License-Identifier: MIT
// The channels QEMU's usb-redir devices connect to: the unix sockets, the
// usbredir protocol on each, and the device's answers carried over it.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "descriptors.h"
#include "sim.h"
#include "spaced_hex.h"

namespace usbredir_sim {

namespace {

// connect_channel stores the Channel's address in the parser's priv, so this cast holds only while
// the channels vector keeps its elements where they are.
Channel &channel_of(void *priv) { return *static_cast<Channel *>(priv); }

// Turns the model's answer into a usbredir status. A refused submit carries a positive errno in
// error, a completed transfer a negative one in status, so a stall is EPIPE in the first and
// -EPIPE in the second. on_control deals with Never and Silent before calling this.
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

// Sends the held answers whose time has come, in the order they were made.
// Returns the milliseconds until the next one is due, or -1 for none.
int send_due(Channel &ch)
{
    // Read once, so the loop and the wait worked out below agree on which answers are due.
    const std::int64_t now = model::now_ns();
    std::size_t n = 0;
    // Stops at the first answer that is not due, even if a later one is: with 50 ms left on the
    // first and 10 ms on the second, both go out after 50 ms.
    while (n < ch.pending.size() && ch.pending[n].due_ns <= now) {
        Pending &p = ch.pending[n];
        // This only queues the packet in the parser; serve sees data to write and asks poll for
        // POLLOUT.
        usbredirparser_send_control_packet(ch.parser, p.id, &p.header, p.data.empty() ? nullptr : p.data.data(),
                                           static_cast<int>(p.data.size()));
        ++n;
    }
    // Erased in one go after the loop, because p refers into the vector.
    ch.pending.erase(ch.pending.begin(), ch.pending.begin() + static_cast<std::ptrdiff_t>(n));
    if (ch.pending.empty())
        return -1;
    // Rounded up, so poll does not wake early and spin: 2.5 ms left gives 2 + 1 = 3, and 0.4 ms
    // gives 1, not 0.
    return static_cast<int>((ch.pending.front().due_ns - now) / 1000000 + 1);
}

// The tool's traffic: what a scenario's faults and delays are about.
bool is_tool_request(const model::Setup &setup)
{
    // Other control requests, such as those a guest makes to enumerate the device, get no scenario
    // delay in on_control and leave last_tool_id alone.
    const model::Request r = model::classify(setup);
    return r == model::Request::SetReport || r == model::Request::GetReport;
}

// ---- usbredirparser callbacks ----------------------------------------------------

void on_log(void *priv, int level, const char *msg)
{
    const Channel &ch = channel_of(priv);
    // Lower levels are more severe, so errors and warnings are printed even without verbose.
    if (level <= usbredirparser_warning || ch.sim->opt.verbose)
        std::fprintf(stderr, "usbredir %zu: %s\n", ch.index, msg);
}

// Follows the parser's contract: a byte count, 0 for nothing to read now, -1 for an end or error.
// The -1 makes usbredirparser_do_read fail, and serve then stops.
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

// May send less than count; the parser keeps the rest and offers it again. The buffer remains the
// parser's, since connect_channel does not set the flag that gives it to this callback.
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
    // Set before announce, so whatever runs from there already finds the hello received.
    ch.hello = true;
    announce(ch);
}

// The protocol has no reply to a reset. The configuration and the held answers stay as they were.
void on_reset(void *priv) { note(*channel_of(priv).sim, "bus reset on " + std::to_string(channel_of(priv).index)); }

void on_set_configuration(void *priv, std::uint64_t id, usb_redir_set_configuration_header *h)
{
    Channel &ch = channel_of(priv);
    usb_redir_configuration_status_header st = {};
    // Configurations 0 and 1 are accepted. A request for 2 while 1 is set gets a stall, and the
    // status still reports 1.
    if (h->configuration > 1) {
        st.status = usb_redir_stall;
    } else {
        ch.configuration = h->configuration;
        st.status = usb_redir_success;
    }
    st.configuration = ch.configuration;
    usbredirparser_send_configuration_status(ch.parser, id, &st);
    // A 0 counts as goodbye only after a 1 has been seen, so a guest that starts by setting 0
    // keeps its device. awaiting_ack prevents a second unplug while the first is unacknowledged.
    // The status was queued above, ahead of anything unplug sends.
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
    // Interface 0 has the single setting 0, so nothing needs storing, and alt is reported as 0
    // even when the request is refused.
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
    // Success just acknowledges the start; no interrupt packet is queued here.
    st.status = h->endpoint == model::INTERRUPT_IN_EP ? usb_redir_success : usb_redir_inval;
    st.endpoint = h->endpoint;
    usbredirparser_send_interrupt_receiving_status(channel_of(priv).parser, id, &st);
}

void on_stop_interrupt(void *priv, std::uint64_t id, usb_redir_stop_interrupt_receiving_header *h)
{
    usb_redir_interrupt_receiving_status_header st = {};
    // No receiving state is kept, so stopping an endpoint that was never started succeeds too.
    st.status = usb_redir_success;
    st.endpoint = h->endpoint;
    usbredirparser_send_interrupt_receiving_status(channel_of(priv).parser, id, &st);
}

// A transfer the reader has not answered yet (silent, or held back) is
// given back cancelled, as a host controller gives back an unlinked URB; an
// answer already sent cannot be taken back, and a transfer that never
// completes stays so.
bool cancel_from(Channel &ch, std::vector<Pending> &held, std::uint64_t id)
{
    for (auto it = held.begin(); it != held.end(); ++it) {
        if (it->id != id)
            continue;
        // Copied before the erase, which destroys the entry it points to.
        usb_redir_control_packet_header h = it->header;
        held.erase(it);
        h.status = usb_redir_cancelled;
        h.length = 0;
        usbredirparser_send_control_packet(ch.parser, id, &h, nullptr, 0);
        if (ch.dev)
            ch.dev->discarded(0, model::now_ns());
        // The erase has invalidated the iterator, so the loop must not go on. An id is held at
        // most once.
        return true;
    }
    return false;
}

void on_cancel(void *priv, std::uint64_t id)
{
    Channel &ch = channel_of(priv);
    // on_control puts a transfer in one of the two lists at most, so the second is searched only
    // if the first did not have it.
    const bool taken = cancel_from(ch, ch.pending, id) || cancel_from(ch, ch.silent, id);
    // QEMU cancels only a packet it has no answer for yet, and drops the
    // answer that was already on its way: the tool never got it either.
    if (!taken && id == ch.last_tool_id && ch.dev)
        ch.dev->discarded(0, model::now_ns());
    note(*ch.sim, "cancel of " + std::to_string(id) + (taken ? ": given back cancelled" : ": its answer dropped"));
}

void on_disconnect_ack(void *priv)
{
    Channel &ch = channel_of(priv);
    ch.awaiting_ack = false;
    // These answers belong to the device that has gone; left here, they would be sent after the
    // next one is plugged in.
    ch.pending.clear();
    ch.silent.clear();
    if (ch.dev && ch.plugs_left > 0) {
        // The same reader back on its port: a replug, at once or later.
        const int away_ms = ch.sim->scenarios[ch.sim->current].replug_after_ms;
        if (away_ms > 0) {
            // serve watches this time and does the plugging, so the other channels keep running
            // meanwhile. The 64-bit product matters: 3000 ms is 3,000,000,000 ns, too much for a
            // 32-bit int.
            ch.replug_due_ns = model::now_ns() + std::int64_t{away_ms} * 1000000;
            note(*ch.sim, "device " + std::to_string(ch.index) + " away for " + std::to_string(away_ms) + " ms");
            return;
        }
        // ch.dev is not reset on this path, so the model is still there when the device returns.
        plug_in(ch);
        return;
    }
    // From here on, on_control answers with an I/O error until the channel has a device again.
    ch.dev.reset();
    maybe_next_scenario(*ch.sim);
}

// Gets the model's answer to a control transfer and queues the reply under the same id. Silent
// transfers wait in ch.silent for a cancel or a disconnect; Never ones are recorded in neither
// list, so cancel_from cannot give them back.
void on_control(void *priv, std::uint64_t id, usb_redir_control_packet_header *h, std::uint8_t *data, int len)
{
    Channel &ch = channel_of(priv);
    const Sim &s = *ch.sim;
    // The reply echoes the request's header; only status and length are changed below.
    usb_redir_control_packet_header reply = *h;
    Bytes out;
    if (data != nullptr) {
        // The parser hands over ownership of data. Copying and freeing it at once covers the early
        // returns below.
        out.assign(data, data + len);
        usbredirparser_free_packet_data(ch.parser, data);
    }
    const model::Setup setup{h->requesttype, h->request, h->value, h->index, h->length};
    const bool in = model::device_to_host(setup);
    Bytes answer;
    int delay_ms = 0;
    if (!ch.dev) {
        reply.status = usb_redir_ioerror;
    } else {
        // Noted before the model answers, so on_cancel can recognise the tool's latest transfer
        // even after its reply has left pending.
        if (is_tool_request(setup))
            ch.last_tool_id = id;
        model::TransferAnswer a = ch.dev->control(setup, out, model::now_ns());
        if (a.kind == model::TransferAnswer::Never)
            return; // the transfer stays pending
        if (a.kind == model::TransferAnswer::Silent) {
            ch.silent.push_back({0, id, reply, {}});
            return;
        }
        delay_ms = a.delay_ms;
        reply.status = redir_status(a);
        answer = std::move(a.data);
    }
    // For IN, length is what the device returned: 20 bytes answered to a request for 64 gives 20.
    // For OUT it is what was taken, and the reply carries no data. A failure gives 0 in both
    // directions.
    if (in) {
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
        note(s, what + model::spaced_hex(in ? answer : out) + "]");
    }
    // The scenario's delay adds to the answer's own: 20 ms on top of 30 ms makes 50 ms.
    delay_ms += ch.dev && is_tool_request(setup) ? s.scenarios[s.current].delay_ms : 0;
    // Queued even without a delay, so it cannot overtake an earlier answer still held. send_due
    // then sends it at once if nothing ahead is waiting.
    ch.pending.push_back({model::now_ns() + delay_ms * 1000000LL, id, reply, in ? answer : Bytes()});
    send_due(ch);
}

void on_interrupt(void *priv, std::uint64_t id, usb_redir_interrupt_packet_header *h, std::uint8_t *data, int)
{
    Channel &ch = channel_of(priv);
    // The payload is unused but still has to be freed here.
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
    // Leaves room for the terminating NUL. Linux has 108 bytes in sun_path, so the temporary name
    // may have 107 and path itself 103.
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
        // errno is read before close, which could overwrite it.
        std::fprintf(stderr, "sim: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

// Takes QEMU's connection on a channel and starts the protocol on it.
bool connect_channel(Channel &ch)
{
    // The accepted socket does not inherit the listener's flags on Linux, so both are given again.
    // The main loop relies on reads and writes that do not block.
    ch.fd = ::accept4(ch.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // No connection after all is not a failure: parser stays null and serve polls the listener
    // again.
    if (ch.fd < 0)
        return errno == EAGAIN || errno == EINTR;
    ::close(ch.listen_fd);
    // Marks it closed, so Channels does not close the same number a second time.
    ch.listen_fd = -1;
    ::unlink(ch.sim->opt.sockets[ch.index].c_str());

    usbredirparser *p = usbredirparser_create();
    if (p == nullptr)
        return false;
    // serve takes a non-null parser as the sign that the channel is connected, and Channels
    // destroys it at the end.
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

    // A capability takes effect only if QEMU announces it too.
    std::uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    for (int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_filter, usb_redir_cap_device_disconnect_ack,
                    usb_redir_cap_ep_info_max_packet_size, usb_redir_cap_64bits_ids, usb_redir_cap_32bits_bulk_length})
        usbredirparser_caps_set_cap(caps, cap);
    // The flag says this end has the device. The call also queues our hello, which leaves at the
    // next POLLOUT, so priv and the callbacks must be in place before it.
    usbredirparser_init(p, "quodlin-usbredir-sim", caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);
    return true;
}

// Closes what a channel holds, whatever state the run left it in.
struct Channels {
    std::vector<Channel> &all;
    explicit Channels(std::vector<Channel> &c) : all(c) {}
    // A copy would close the same descriptors twice.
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

}  // namespace

// Runs the channels in one thread until s.done is set. Each round sends due answers, does due
// replugs, sleeps until the next deadline or socket event, then lets the parsers read or write.
// Returns 1 if a socket or poll fails.
int serve(Sim &s)
{
    // Sized once, before any parser holds a pointer to a Channel; growing it later would leave
    // those pointers dangling.
    s.channels.resize(s.opt.sockets.size());
    const Channels guard(s.channels);
    for (std::size_t i = 0; i < s.channels.size(); ++i) {
        Channel &ch = s.channels[i];
        ch.sim = &s;
        ch.index = i;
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
            // Done before the events are chosen below, so what it queues gets POLLOUT in this same
            // round.
            int due = send_due(ch);
            if (ch.replug_due_ns != 0) {
                const std::int64_t left = ch.replug_due_ns - model::now_ns();
                if (left <= 0) {
                    // Zero means no replug is planned; cleared first, so the device is plugged in
                    // once.
                    ch.replug_due_ns = 0;
                    plug_in(ch);
                } else {
                    const int replug_ms = static_cast<int>(left / 1000000 + 1);
                    // The nearer deadline wins, with -1 meaning none: -1 and 200 give 200, 50 and
                    // 200 give 50.
                    due = due < 0 || replug_ms < due ? replug_ms : due;
                }
            }
            if (due >= 0 && (wait_ms < 0 || due < wait_ms))
                wait_ms = due;
            fds[i] = {ch.fd, static_cast<short>(POLLIN | (usbredirparser_has_data_to_write(ch.parser) ? POLLOUT : 0)),
                      0};
        }
        if (::poll(fds.data(), fds.size(), wait_ms) < 0) {
            // Starting the round again recomputes the timeouts, which have shrunk meanwhile.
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
            // Hang-ups and errors go through a read too, so on_read notices the end. If both
            // directions are ready, reading goes first, and the unsent data asks for POLLOUT again
            // next round.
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


}  // namespace usbredir_sim
