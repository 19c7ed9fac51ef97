// SPDX-License-Identifier: MIT
// What a run that has no one to wait for pays for its turn at the reader:
// the device's sysfs directory opened, its flock taken and let go, the
// directory closed, as the exchange does it. Run it under the simulated
// bus (quodlin_bench_driver --reuse-bus -- quodlin_bench_turn ...) or on a
// real one.
//
//   quodlin_bench_turn [--count N] [SELECTOR]
//
// Prints one line: turns=N median_ns=... p90_ns=... max_ns=...
// Exits 1 when no device matches or a turn is not had at once.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lookup.h"
#include "turn.h"

namespace {

struct Loop {
    long count;
    std::vector<long> ns;
    bool found = false;
};

// Takes and lets go the turn at dev count times, timing each.
int turns_at(libusb_device *dev, void *ctx)
{
    auto &loop = *static_cast<Loop *>(ctx);
    if (dev == nullptr)
        return 0;
    loop.found = true;
    DeviceSpot spot;
    if (device_spot(dev, spot) < 0)
        return -1;
    for (long i = 0; i < loop.count; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        {
            Turn turn;
            if (turn_take(turn, open_sysfs_dir(dev), spot.name) != 0)
                return -1;
            turn.release();
        }
        const auto t1 = std::chrono::steady_clock::now();
        loop.ns.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    Loop loop{1000, {}};
    const char *selector = "vid_0acd:pid_0520";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc)
            loop.count = std::strtol(argv[++i], nullptr, 10);
        else
            selector = argv[i];
    }
    if (loop.count < 1)
        return 2;
    loop.ns.reserve(static_cast<std::size_t>(loop.count));
    const UsbSession usb;
    Target target;
    target.selector = selector;
    if (usb.rc < 0 || with_device(target, turns_at, &loop) < 0 || !loop.found) {
        std::fprintf(stderr, "quodlin_bench_turn: no turn at a device for %s\n", selector);
        return 1;
    }
    std::vector<long> &ns = loop.ns;
    std::sort(ns.begin(), ns.end());
    std::printf("turns=%ld median_ns=%ld p90_ns=%ld max_ns=%ld\n", loop.count, ns[ns.size() / 2],
                ns[ns.size() * 9 / 10], ns.back());
    return 0;
}
