// SPDX-License-Identifier: MIT
// The pieces of --verbose's explanations that read the kernel's own
// formats: a POSIX ACL attribute and a file mode, and the words for a
// result code and an exit status.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <libusb.h>
#include <sys/stat.h>

#include "exchange/explain.h"

namespace {

// One ACL entry as the kernel stores it: little-endian tag, permissions, id.
std::string entry(unsigned tag, unsigned perm, unsigned id)
{
    std::string e;
    for (unsigned v : {tag & 0xff, tag >> 8, perm & 0xff, perm >> 8})
        e += static_cast<char>(v);
    for (int shift = 0; shift < 32; shift += 8)
        e += static_cast<char>((id >> shift) & 0xff);
    return e;
}

const std::string VERSION_2("\x02\x00\x00\x00", 4);
constexpr unsigned USER_OBJ = 0x01, USER = 0x02, GROUP_OBJ = 0x04, GROUP = 0x08, MASK = 0x10, OTHER = 0x20;
constexpr unsigned NO_ID = 0xffffffff;

struct AclCase {
    const char *name;
    std::string xattr;
    std::string text;
};

void PrintTo(const AclCase &c, std::ostream *os) { *os << c.name; }

const AclCase acl_cases[] = {
    // What udev's uaccess gives the seat's user, and a group entry: only
    // the named ones are news beside owner, group and mode. Ids 0 are
    // root on every system.
    {"named_user_and_group",
     VERSION_2 + entry(USER_OBJ, 6, NO_ID) + entry(USER, 6, 0) + entry(GROUP_OBJ, 6, NO_ID) + entry(GROUP, 4, 0) +
         entry(MASK, 6, NO_ID) + entry(OTHER, 0, NO_ID),
     "user:root:rw- group:root:r--"},
    {"execute_bit", VERSION_2 + entry(USER, 1, 0), "user:root:--x"},
    // An id with no name is shown as its number; ids above 2^16 need all
    // four bytes read in order.
    {"unnamed_id_all_four_bytes", VERSION_2 + entry(USER, 7, 0x01020304), "user:16909060:rwx"},
    {"only_the_base_entries", VERSION_2 + entry(USER_OBJ, 6, NO_ID) + entry(GROUP_OBJ, 6, NO_ID) +
                                  entry(OTHER, 4, NO_ID),
     ""},
    // Not an ACL: nothing rather than garbage.
    {"empty", "", ""},
    {"wrong_version", std::string("\x01\x00\x00\x00", 4) + entry(USER, 6, 0), ""},
    {"cut_short", VERSION_2 + entry(USER, 6, 0).substr(0, 5), ""},
};

class Acl : public ::testing::TestWithParam<AclCase> {};

TEST_P(Acl, NamedEntriesAsText) { EXPECT_EQ(acl_text(GetParam().xattr), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Table, Acl, ::testing::ValuesIn(acl_cases),
                         [](const ::testing::TestParamInfo<AclCase> &p) { return std::string(p.param.name); });

TEST(Explain, ModeAsLsShowsIt)
{
    EXPECT_EQ(mode_text(S_IFCHR | 0660), "crw-rw----");
    EXPECT_EQ(mode_text(S_IFREG | 0644), "-rw-r--r--");
    EXPECT_EQ(mode_text(S_IFDIR | 0755), "drwxr-xr-x");
    EXPECT_EQ(mode_text(S_IFCHR | 0), "c---------");
    EXPECT_EQ(mode_text(S_IFREG | 0001), "---------x");
}

TEST(Explain, ExitLinesAsTheShellSeesThem)
{
    EXPECT_EQ(exit_line(0), "exit 0: success");
    EXPECT_EQ(exit_line(-1), "exit 255: error");
    EXPECT_EQ(exit_line(LIBUSB_ERROR_ACCESS), "exit 253: no permission");
    EXPECT_EQ(exit_line(LIBUSB_ERROR_NO_DEVICE), "exit 252: no such device");
    EXPECT_EQ(exit_line(LIBUSB_ERROR_BUSY), "exit 250: busy");
    EXPECT_EQ(exit_line(LIBUSB_ERROR_PIPE), "exit 247: stalled");
    EXPECT_EQ(exit_line(LIBUSB_ERROR_OTHER), "exit 157: other error");
    EXPECT_EQ(signal_exit_line(SIGINT), "exit 130: ended by SIGINT");
    EXPECT_EQ(signal_exit_line(SIGPIPE), "exit 141: ended by SIGPIPE");
}

}  // namespace
