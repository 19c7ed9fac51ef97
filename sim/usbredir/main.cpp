// SPDX-License-Identifier: MIT
// Serves the simulated reader to a QEMU usb-redir device: the guest's kernel
// enumerates it over the usbredir protocol, binds usbhid to its interface,
// and the tool inside the guest talks to it like a real reader.
//
//   quodlin-usbredir-sim --socket PATH... [--trace-dir DIR] [--verbose] DEVICES...
//   quodlin-usbredir-sim --count DEVICES...
//   quodlin-usbredir-sim --descriptors DEVICES
//   quodlin-usbredir-sim --ports DEVICES...
//   quodlin-usbredir-sim --list
//
// Each --socket is one channel, a usb-redir device of QEMU's; device k of a
// scenario is served on channel k, with the serial number "k". Each DEVICES
// names a scenario of the device model, optionally changed (on its first
// device):
//   NAME[+stall-write:N][+stall-read:N][+silent-read:N][+pid:XXXX][+delay:MS][+replug][+replug-after:MS]
// where silent-read leaves GET_REPORT number N unanswered until the host
// cancels it, and delay holds every answer to the tool for MS milliseconds,
// long enough for the guest to see the tool's claim even when a transfer
// fails at once, and replug plugs each device in a second time once the
// guest is done with it (on the same port, the same reader), replug-after
// the same once it has been away MS milliseconds;
// NAME hostile:SEED is the device model's hostile reader of that seed.
// The scenarios are served one after the other. When the guest has set
// configuration 0 on each of the current devices they are unplugged and the
// next scenario's plug in, so one boot can run them all. --count prints how
// many devices each DEVICES has, one line each, for the guest to wait for.
// --descriptors prints, for each device of DEVICES, the bytes its sysfs
// `descriptors` file must hold and its report descriptor, in hexadecimal,
// one line each. --ports prints, for each DEVICES, the port each of its
// devices chose below the root hub ("5", "9.3"; "-" for none), separated by
// spaces: where the guest must put channel k.
//
// Every request goes to the device model, the kernel's own (descriptors,
// SET_IDLE) as well as the tool's; configuration and alternate settings are
// usbredir packets of their own, answered in channel.cpp. The tool's
// traffic, the Feature report 0 SET_REPORT and GET_REPORT, is written for
// each device to DIR/NN-K.trace (scenario NN, device K), one line per
// transfer, with its setup packet:
//   SET|GET <t_us> <status> <bmRequestType> <bRequest> <wValue> <wIndex> <wLength> <hex bytes>
// Requests neither the kernel nor the tool should make are stalled and
// written there too, as OTHER lines with the same fields; a transfer the
// guest cancelled before it was answered is a line DISCARD <t_us> 0 after
// it.
// An unknown scenario name is refused with the list of the names there are,
// and exit status 2. --list prints the scenarios it can serve, those with a
// device at least (a guest with no reader has no channel to wait on), one a
// line: the name, two spaces, and what it is.
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "descriptors.h"
#include "sim.h"
#include "spaced_hex.h"

namespace {

int usage()
{
    std::fputs("usage: quodlin-usbredir-sim --socket PATH... [--trace-dir DIR] [--verbose] DEVICES...\n"
               "       quodlin-usbredir-sim --count DEVICES...\n"
               "       quodlin-usbredir-sim --descriptors DEVICES\n"
               "       quodlin-usbredir-sim --ports DEVICES...\n"
               "       quodlin-usbredir-sim --list\n"
               "  DEVICES: NAME[+stall-write:N][+stall-read:N][+silent-read:N][+pid:XXXX][+delay:MS][+replug][+replug-after:MS]\n",
               stderr);
    return 2;
}

void print_descriptors(const model::Scenario &s)
{
    for (std::size_t k = 0; k < s.devices.size(); ++k) {
        const model::Device d = usbredir_sim::served_device(s, k);
        std::printf("%s\n%s\n", model::spaced_hex(model::sysfs_descriptors(d)).c_str(),
                    model::spaced_hex(model::report_descriptor(d)).c_str());
    }
}

// Device k's chosen port below the root hub, "-" for none.
void print_ports(const model::Scenario &s)
{
    std::string line;
    for (const model::Device &d : s.devices) {
        std::string chain;
        for (const std::uint8_t p : d.ports)
            chain += (chain.empty() ? "" : ".") + std::to_string(p);
        line += (line.empty() ? "" : " ") + (chain.empty() ? std::string("-") : chain);
    }
    std::printf("%s\n", line.c_str());
}

void list()
{
    for (const model::Scenario &s : model::scenarios())
        if (!s.devices.empty())
            std::printf("%s  %s\n", s.name.c_str(), s.what.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::string_view(argv[1]) == "--list") {
        list();
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    usbredir_sim::Sim s;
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
        else if (a == "--descriptors")
            s.opt.descriptors = true;
        else if (a == "--ports")
            s.opt.ports = true;
        else if (!a.empty() && a[0] == '-')
            return usage();
        else
            s.opt.devices.emplace_back(a);
    }
    const bool offline = s.opt.count || s.opt.descriptors || s.opt.ports;
    if ((s.opt.sockets.empty() && !offline) || s.opt.devices.empty())
        return usage();
    try {
        for (const std::string &d : s.opt.devices) {
            s.scenarios.push_back(model::parse_served(d));
            const model::Scenario &sc = s.scenarios.back().scenario;
            if (s.opt.count)
                std::printf("%zu\n", sc.devices.size());
            else if (s.opt.descriptors)
                print_descriptors(sc);
            else if (s.opt.ports)
                print_ports(sc);
            else if (sc.devices.size() > s.opt.sockets.size())
                throw std::invalid_argument(d + " has more devices than there are sockets");
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "sim: %s\n", e.what());
        return 2;
    }
    if (offline)
        return std::fflush(stdout) == 0 ? 0 : 1;
    s.t0 = model::now_ns();
    return usbredir_sim::serve(s);
}
