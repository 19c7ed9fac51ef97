// SPDX-License-Identifier: MIT
// Plug sequencing: each scenario's devices are plugged in on their channels,
// and unplugged once the guest has set configuration 0 on them, so that one
// boot runs every scenario in turn.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "descriptors.h"
#include "sim.h"

namespace usbredir_sim {

// Each channel moves through a cycle held in its Channel: announce builds the device model and
// hands over to plug_in, which describes the device to the peer, and unplug saves the trace and
// sends the disconnect. The channels share one scenario index, s.current, which picks both the
// device to serve and the trace's file name. maybe_next_scenario moves it on only when no channel
// holds a device or awaits an acknowledgement.
void note(const Sim &s, const std::string &what)
{
    if (s.opt.verbose)
        std::fprintf(stderr, "sim: %8.1f %s\n", static_cast<double>(model::now_ns() - s.t0) / 1e6, what.c_str());
}

model::Device served_device(const model::Scenario &s, std::size_t k)
{
    // A copy, so the changes below leave the scenario as it was; at() throws if k is past the last
    // device.
    model::Device d = s.devices.at(k);
    const bool chosen = std::any_of(s.devices.begin(), s.devices.end(),
                                    [](const model::Device &o) { return !o.serial.empty(); });
    if (!chosen)
        d.serial = std::to_string(k);
    d.bound = false;
    return d;
}

void write_trace(const Channel &ch)
{
    const Sim &s = *ch.sim;
    if (s.opt.trace_dir.empty() || !ch.dev)
        return;
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%02zu-%zu.trace", s.opt.trace_dir.c_str(), s.current, ch.index);
    // Mode "w" replaces the file, and the model's whole event list is written each time, so a
    // later call for the same model keeps the earlier transfers.
    FILE *f = std::fopen(path, "w");
    if (f == nullptr) {
        std::fprintf(stderr, "sim: cannot write %s: %s\n", path, std::strerror(errno));
        return;
    }
    for (const model::Event &e : ch.dev->trace().events) {
        if (e.kind == model::EventKind::Discard)
            std::fprintf(f, "%s\n", model::event_line(e, s.t0, "DISCARD").c_str());
        if (e.kind != model::EventKind::Control)
            continue;
        // Report transfers are written whatever their result, other requests only if they stalled;
        // the rest leave name null and are skipped.
        const model::Request r = model::classify(e.setup);
        const char *name = nullptr;
        if (r == model::Request::SetReport || r == model::Request::GetReport) {
            name = model::request_name(r);
        } else if (e.result == -EPIPE) {
            // A stalled request neither the kernel nor the tool should make;
            // a full-speed device rightly stalls the qualifier.
            const bool qualifier = r == model::Request::GetDescriptor && !model::to_interface(e.setup) &&
                                   (e.setup.wValue >> 8) == model::DT_DEVICE_QUALIFIER;
            if (!qualifier)
                name = "OTHER";
        }
        if (name != nullptr)
            std::fprintf(f, "%s\n", model::event_line(e, s.t0, name).c_str());
    }
    std::fclose(f);
}

void announce(Channel &ch)
{
    Sim &s = *ch.sim;
    const model::Scenario &sc = s.scenarios[s.current].scenario;
    if (!ch.hello || ch.index >= sc.devices.size())
        return;
    // emplace destroys any model already here along with its trace, so that trace must have been
    // written before.
    ch.dev.emplace(served_device(sc, ch.index));
    // Must precede plug_in, which takes one off: with plugs at 2, the first plugging leaves 1 and
    // the second 0.
    ch.plugs_left = s.scenarios[s.current].plugs;
    plug_in(ch);
}

void plug_in(Channel &ch)
{
    Sim &s = *ch.sim;
    const model::Device &d = ch.dev->device();
    ch.configuration = 0;
    ch.configured_once = false;
    --ch.plugs_left;
    char what[160];
    std::snprintf(what, sizeof what, "plugging in %s device %zu (%04x:%04x)%s", s.opt.devices[s.current].c_str(),
                  ch.index, d.vid, d.pid, ch.plugs_left > 0 ? ", to be plugged in again" : "");
    note(s, what);

    // Interface and endpoint details go out before the device connect, because the usbredir
    // receiver needs them when the connect arrives.
    usb_redir_interface_info_header ii = {};
    ii.interface_count = 1;
    ii.interface[0] = d.interface_number;
    ii.interface_class[0] = d.interface_class;
    usbredirparser_send_interface_info(ch.parser, &ii);

    usb_redir_ep_info_header ep = {};
    // Zero means a control endpoint in this protocol, so unused slots have to be marked invalid
    // explicitly.
    for (auto &t : ep.type)
        t = usb_redir_type_invalid;
    ep.type[0] = ep.type[16] = usb_redir_type_control;
    ep.max_packet_size[0] = ep.max_packet_size[16] = d.max_packet_size0;
    // Slots 0 to 15 are OUT endpoints and 16 to 31 IN, so IN endpoint 1 lands in slot 17.
    const int in1 = 16 + (model::INTERRUPT_IN_EP & 0x0f);
    ep.type[in1] = usb_redir_type_interrupt;
    ep.interval[in1] = model::INTERRUPT_INTERVAL_MS;
    ep.interface[in1] = d.interface_number;
    ep.max_packet_size[in1] = model::REPORT_SIZE;
    usbredirparser_send_ep_info(ch.parser, &ep);

    usb_redir_device_connect_header dc = {};
    dc.speed = usb_redir_speed_full;
    dc.device_class = d.device_class;
    dc.vendor_id = d.vid;
    dc.product_id = d.pid;
    dc.device_version_bcd = d.bcd_device;
    usbredirparser_send_device_connect(ch.parser, &dc);
}

void unplug(Channel &ch)
{
    write_trace(ch);
    note(*ch.sim, "unplugging device " + std::to_string(ch.index));
    usbredirparser_send_device_disconnect(ch.parser);
    // ch.dev stays set here; this flag also holds back maybe_next_scenario.
    ch.awaiting_ack = true;
}

void maybe_next_scenario(Sim &s)
{
    for (const Channel &ch : s.channels)
        if (ch.dev || ch.awaiting_ack)
            return;
    // On the last scenario the index stays put, so it remains valid for s.scenarios and for trace
    // names.
    if (s.current + 1 >= s.scenarios.size()) {
        note(s, "all scenarios served");
        return;
    }
    ++s.current;
    for (Channel &ch : s.channels)
        announce(ch);
}

}  // namespace usbredir_sim
