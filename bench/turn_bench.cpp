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

#include "finding/find.h"
#include "finding/sysfs.h"
#include "exchange/turn.h"

namespace {

// Takes and lets go the turn at dev count times, timing each into ns.
int turns_at(libusb_device *dev, long count, std::vector<long> &ns)
{
    for (long i = 0; i < count; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        {
            Turn turn;
            if (turn_take(turn, open_sysfs_dir(dev)) != 0)
                return -1;
            turn.release();
        }
        const auto t1 = std::chrono::steady_clock::now();
        ns.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    long count = 1000;
    const char *selector = "vid_0acd:pid_0520";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc)
            count = std::strtol(argv[++i], nullptr, 10);
        else
            selector = argv[i];
    }
    if (count < 1)
        return 2;
    std::vector<long> ns;
    ns.reserve(static_cast<std::size_t>(count));
    const UsbSession usb;
    DeviceRef dev;
    if (usb.rc < 0 || find_first_reader(selector, Criteria{}, dev) < 0 || !dev || turns_at(dev.get(), count, ns) < 0) {
        std::fprintf(stderr, "quodlin_bench_turn: no turn at a device for %s\n", selector);
        return 1;
    }
    dev.reset();
    std::sort(ns.begin(), ns.end());
    std::printf("turns=%ld median_ns=%ld p90_ns=%ld max_ns=%ld\n", count, ns[ns.size() / 2], ns[ns.size() * 9 / 10],
                ns.back());
    return 0;
}
