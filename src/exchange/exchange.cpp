// SPDX-License-Identifier: MIT
#include "exchange/exchange.h"

#include <chrono>

namespace {

constexpr unsigned char NAK = 0x15;

} // namespace

void msleep(long ms) { usleep(static_cast<useconds_t>(ms * 1000)); }

// The signature is the one other code has always called.
// cppcheck-suppress constParameter
int isNAK(unsigned char *data, int len)
{
    if (len < 1 || data[0] != NAK)
        return 0;
    for (int i = 1; i < len; ++i)
        if (data[i] != 0)
            return 0;
    return 1;
}

// Each sleep is short enough for a stop made on another thread, which
// interrupts nothing, to be seen in time.
bool pause_for_reply()
{
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(REPLY_PAUSE_MS);
    constexpr long step_ms = STOP_WAKE_UP_US / 1000;
    for (;;) {
        if (stop_requested())
            return false;
        const auto now = Clock::now();
        if (now >= end)
            return true;
        const long left = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(end - now).count());
        msleep(left < step_ms ? left : step_ms);
    }
}

bool stopped(int r) { return r == LIBUSB_ERROR_INTERRUPTED || stop_requested(); }

int finish_reply(InFlight &run, int result)
{
    const int out = reply_finish(run.held);
    if (out == 0)
        return result;
    run.x.output_failed = true;
    say_output_error(run.x, -out);
    return -1;
}
