// SPDX-License-Identifier: MIT
// The usbredir simulator's parts: the channels QEMU connects to (channel.cpp:
// sockets and the protocol), the plugging in and out of each scenario's
// devices (plug.cpp), and main.cpp. What a device answers is the model's.
#ifndef QUODLIN_SIM_USBREDIR_SIM_H
#define QUODLIN_SIM_USBREDIR_SIM_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <usbredirparser.h>

#include "device_model.h"
#include "scenario.h"

namespace usbredir_sim {

using model::Bytes;

struct Options {
    std::vector<std::string> sockets;
    std::string trace_dir;
    bool verbose = false;
    bool count = false;
    bool descriptors = false;
    bool ports = false;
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
    int listen_fd = -1;
    int fd = -1;
    usbredirparser *parser = nullptr;
    bool hello = false;
    std::optional<model::DeviceModel> dev;
    std::vector<Pending> pending;
    std::vector<Pending> silent; // unanswered until the host cancels them
    std::uint64_t last_tool_id = 0; // the tool's latest transfer, for a cancel that comes late
    std::uint8_t configuration = 0;
    bool configured_once = false;
    bool awaiting_ack = false;
    int plugs_left = 0; // how many more times the device comes back once the guest is done with it
    std::int64_t replug_due_ns = 0; // when an unplugged device comes back; 0 for no such wait
};

struct Sim {
    Options opt;
    std::vector<model::ServedScenario> scenarios;
    std::size_t current = 0;
    std::vector<Channel> channels;
    bool done = false;
    std::int64_t t0 = 0;
};

// ---- plug.cpp

// Device k of a scenario as channel k serves it: its serial number is k, so
// that the guest can tell identical readers apart, unless the scenario
// chose serial numbers (a device without one then has none); the guest's
// kernel keeps the interface bookkeeping, so the model answers only as the
// device.
model::Device served_device(const model::Scenario &s, std::size_t k);

// Plugs in the current scenario's device for this channel, if it has one.
void announce(Channel &ch);
// Plugs the channel's device in (again): the same model, its trace going on.
void plug_in(Channel &ch);
// The guest is done with the channel's device: its trace is written and it
// is unplugged.
void unplug(Channel &ch);
// Once every device of the scenario is gone, the next scenario's come.
void maybe_next_scenario(Sim &s);
// DIR/NN-K.trace for scenario NN, device K (see main.cpp).
void write_trace(const Channel &ch);

// With --verbose: what happens, stamped in milliseconds since the start.
void note(const Sim &s, const std::string &what);

// ---- channel.cpp

// Listens on every socket and serves the channels until QEMU goes away.
int serve(Sim &s);

}  // namespace usbredir_sim

#endif
