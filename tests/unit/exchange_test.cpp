// SPDX-License-Identifier: MIT
// The check byte and the end-of-reply report.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "exchange/exchange.h"

namespace {

// Checks lrc over short byte runs, including an empty one, and isNAK over 8-byte reports that
// differ from the accepted one in a single place.
TEST(CheckByte, IsTheXorOfTheBytesBeforeIt)
{
    struct Case {
        std::vector<unsigned char> bytes;
        unsigned char expected;
    };
    // For the first row 0x02 ^ 0x52 = 0x50, ^ 0x1f = 0x4f, ^ 0x03 = 0x4c. The last row sets each
    // of the eight bits once, giving 0xff, which the final 0xff cancels.
    const Case cases[] = {
        {{0x02, 0x52, 0x1f, 0x03}, 0x4c},
        {{0x02, 0x52, 0x22, 0x03}, 0x71},
        {{0x02, 0x52, 0x1f}, 0x4f},
        {{}, 0x00},
        {{0xff, 0xff}, 0x00},
        {{0x80, 0x01, 0x10, 0x08, 0x04, 0x02, 0x40, 0x20, 0xff}, 0x00},
    };
    for (const Case &c : cases)
        EXPECT_EQ(lrc(c.bytes.data(), static_cast<int>(c.bytes.size())), c.expected);
}

TEST(EndOfReply, OnlyNakFollowedBySevenZeros)
{
    using Report = std::array<unsigned char, 8>;
    struct Case {
        Report report;
        int nak;
    };
    const Case cases[] = {
        {{0x15, 0, 0, 0, 0, 0, 0, 0}, 1},
        {{0x15, 0, 0, 0, 0, 0, 0, 1}, 0},
        {{0x15, 1, 0, 0, 0, 0, 0, 0}, 0},
        {{0x06, 0, 0, 0, 0, 0, 0, 0}, 0},
        {{0x00, 0, 0, 0, 0, 0, 0, 0}, 0},
        {{0x95, 0, 0, 0, 0, 0, 0, 0}, 0},
    };
    for (const Case &c : cases) {
        Report r = c.report;
        EXPECT_EQ(isNAK(r.data(), 8), c.nak);
    }
}

} // namespace
