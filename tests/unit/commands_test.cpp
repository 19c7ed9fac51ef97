// SPDX-License-Identifier: MIT
// The named commands.
#include <gtest/gtest.h>

#include <vector>

#include "exchange/exchange.h"
#include "cli/options.h"

namespace {

// Looks up two commands by name through findcmd and compares each entry's bytes with a frame
// spelled out here, then checks that near-miss names return a null pointer.
TEST(CommandTable, NamesGiveTheirFrames)
{
    struct Case {
        const char *name;
        std::vector<unsigned char> frame;
    };
    const Case cases[] = {
        {"get_version", {0x02, 0x52, 0x22, 0x03, 0x71}},
        {"review_all", {0x02, 0x52, 0x1f, 0x03, 0x4c}},
    };
    for (const Case &c : cases) {
        const CMD_MAP *e = findcmd(c.name);
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(std::vector<unsigned char>(e->cmd, e->cmd + e->len), c.frame) << c.name;
        // Each frame already carries its own correct check byte.
        EXPECT_EQ(lrc(e->cmd, e->len - 1), e->cmd[e->len - 1]) << c.name;
    }
}

TEST(CommandTable, MatchesExactlyAndCaseSensitively)
{
    // A capital, a trailing space or newline, a bare prefix or suffix and the empty string all
    // miss, so lookup neither trims nor matches partially.
    for (const char *name : {"Review_all", "review_all ", "review", "version", "", "get_version\n"})
        EXPECT_EQ(findcmd(name), nullptr) << '"' << name << '"';
}

} // namespace
