// SPDX-License-Identifier: MIT
// The hexadecimal rules of numbers (-v, -p) and byte lists (-h, -f).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/hex.h"

namespace {

// Exercises the three hex readers with tables of text and expected results: h2ui for whole
// numbers, h2c for a single token and hexTouc for a list of bytes. The number and list tables run
// as parameterized suites, so each row is reported as its own test. Separate tests cover what a
// table row cannot show, such as explicit lengths, an embedded NUL and the buffer limit.
struct NumberCase {
    const char *text;
    long value;
};

class HexNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(HexNumber, ReadsWholeValueOrMinusOne)
{
    const NumberCase &c = GetParam();
    EXPECT_EQ(h2ui(c.text, static_cast<int>(std::string(c.text).size())), c.value) << '"' << c.text << '"';
}

// Empty text reads as 0, not as a refusal. In "100000520" the leading 1 drops out and leaves
// 0x520; "1ffffffff" shrinks the same way to ffffffff, whose result of -1 is also what refused
// text gives.
INSTANTIATE_TEST_SUITE_P(Cases, HexNumber,
                         testing::Values(NumberCase{"0acd", 0x0acd}, NumberCase{"0ACD", 0x0acd},
                                         NumberCase{"AbCd", 0xabcd}, NumberCase{"", 0}, NumberCase{"0", 0},
                                         NumberCase{"7fffffff", 0x7fffffff}, NumberCase{"ffffffff", -1},
                                         // Only the last eight digits count.
                                         NumberCase{"100000520", 0x520}, NumberCase{"1ffffffff", -1},
                                         NumberCase{"x", -1}, NumberCase{"0x0acd", -1}, NumberCase{" 1", -1},
                                         NumberCase{"1 ", -1}, NumberCase{"-1", -1}, NumberCase{"+1", -1},
                                         NumberCase{"g", -1}, NumberCase{"0acd\n", -1}));

TEST(HexNumber, ReadsOnlyTheGivenLength)
{
    // Characters beyond the given length are not judged, so the z's do no harm here, and a length
    // of 0 gives 0.
    EXPECT_EQ(h2ui("0acdzz", 4), 0x0acd);
    EXPECT_EQ(h2ui("zz", 0), 0);
}

TEST(HexToken, OneOrTwoDigits)
{
    char t[] = "fF0g";
    EXPECT_EQ(h2c(t, 1), 0xf);
    EXPECT_EQ(h2c(t, 2), 0xff);
    EXPECT_EQ(h2c(t + 2, 1), 0x0);
    // With length 1 the same position reads "0"; length 2 takes in the g and the token is refused.
    EXPECT_EQ(h2c(t + 2, 2), -1);
    EXPECT_EQ(h2c(t, 0), -1);
    EXPECT_EQ(h2c(t, 3), -1);
}

struct ListCase {
    std::string text;
    std::vector<unsigned char> bytes;  // empty: the list is refused (count 0)
};

class ByteList : public testing::TestWithParam<ListCase> {};

TEST_P(ByteList, GivesBytesInTextOrder)
{
    const ListCase &c = GetParam();
    std::string text = c.text;
    // A guard byte shows whether a refused list still wrote into the buffer.
    std::vector<unsigned char> cmd(1024, 0xee);
    const int n = hexTouc(text.data(), cmd.data(), static_cast<int>(cmd.size()));
    ASSERT_EQ(n, static_cast<int>(c.bytes.size())) << '"' << c.text << '"';
    EXPECT_EQ(std::vector<unsigned char>(cmd.begin(), cmd.begin() + n), c.bytes);
}

// Only spaces and newlines separate tokens; a tab or carriage return spoils the list. A token has
// one or two digits, so "523" is refused rather than split.
INSTANTIATE_TEST_SUITE_P(
    Cases, ByteList,
    testing::Values(ListCase{"02 52 1f 03 4c", {0x02, 0x52, 0x1f, 0x03, 0x4c}},
                    ListCase{"2 52 1F 3 4c", {0x02, 0x52, 0x1f, 0x03, 0x4c}},
                    ListCase{"  02   52\n\n1f \n", {0x02, 0x52, 0x1f}}, ListCase{"\n0a\n", {0x0a}},
                    ListCase{"ff", {0xff}}, ListCase{"0", {0x00}}, ListCase{"", {}}, ListCase{"   \n ", {}},
                    ListCase{"0x02", {}}, ListCase{"02 523", {}}, ListCase{"02 5g", {}}, ListCase{"02\t52", {}},
                    ListCase{"02\r\n52", {}}, ListCase{"02 52\r", {}}, ListCase{"-1", {}},
                    // A bad token spoils the bytes read before it too.
                    ListCase{"01 02 03 zz", {}}));

TEST(ByteList, TextEndsAtFirstNul)
{
    // The zz after the NUL would make the whole list fail, so a count of 2 shows that reading
    // stopped there.
    char text[] = "01 02\0 zz";
    unsigned char cmd[8];
    EXPECT_EQ(hexTouc(text, cmd, 8), 2);
}

TEST(ByteList, NeverWritesPastTheLimit)
{
    std::string full;
    for (int i = 0; i < 1024; ++i)
        full += "5a ";
    // One byte more than the limit passed below, so a write past the end lands on a guard that can
    // be checked.
    std::vector<unsigned char> cmd(1025, 0xee);
    EXPECT_EQ(hexTouc(full.data(), cmd.data(), 1024), 1024);
    EXPECT_EQ(cmd[1023], 0x5a);
    EXPECT_EQ(cmd[1024], 0xee);

    // The text already ends in a space, so "5b" is token 1025. One token too many refuses the list
    // instead of cutting it to 1024 bytes.
    std::string over = full + "5b";
    std::fill(cmd.begin(), cmd.end(), 0xee);
    EXPECT_EQ(hexTouc(over.data(), cmd.data(), 1024), 0);
    EXPECT_EQ(cmd[1024], 0xee);
}

} // namespace
