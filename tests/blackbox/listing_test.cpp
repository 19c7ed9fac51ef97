// SPDX-License-Identifier: MIT
// Listing: which devices are printed, in which order, and that a listing
// never opens a device, whatever else the arguments say.
#include <gtest/gtest.h>

#include "cases.h"

namespace {

// Runs the tool once per table row against a simulated bus and checks everything a listing shows
// from outside. A row names a scenario, the arguments and the exact text expected on stdout. The
// test builds the bus from the scenario, runs the tool on it, then compares exit, output and the
// bus's record of opens. The expected text is built from shared strings that are written in list
// order, so a changed order fails as surely as a missing device.
struct ListCase {
    const char *name;
    const char *scenario;
    std::vector<std::string> args;
    std::string out;
    std::vector<int> closed = {};  // descriptors the tool starts with closed
};

// "mixed", in list order: 1d6b:0002 1-1, 0acd:0520 1-2, 0acd:0521 1-3,
// 1234:0520 2-4, 0acd:3000 30-5, 0acd:0520 31-6, 0000:0520 4-8.
const std::string R_1_2 = "vid_0acd:pid_0520:bus_1:device_2\n";
const std::string R_31_6 = "vid_0acd:pid_0520:bus_31:device_6\n";
// What a wildcard product gives for vendor 0acd in "mixed": four of its seven devices. The strings
// joined here must stay defined above it, as they are initialised in file order.
const std::string ALL_0ACD = R_1_2 + "vid_0acd:pid_0521:bus_1:device_3\n" + "vid_0acd:pid_3000:bus_30:device_5\n" + R_31_6;

// The value rules show in pairs: -p100000520 keeps its last eight digits, 00000520, and so matches
// product 0520, while -p10520 stays 0x10520, which no 16-bit id can equal. ffffffff matches every
// product but no vendor.
const ListCase list_cases[] = {
    {"no_args_no_device", "none", {}, ""},
    {"no_args_lists_default_ids", "mixed", {}, R_1_2 + R_31_6},
    {"same_ids_in_list_order", "three_same", {},
     "vid_0acd:pid_0520:bus_2:device_7\nvid_0acd:pid_0520:bus_1:device_4\nvid_0acd:pid_0520:bus_5:device_3\n"},
    {"pid_not_hex_is_wildcard", "mixed", {"-px"}, ALL_0ACD},
    {"pid_ffffffff_is_wildcard", "mixed", {"-pffffffff"}, ALL_0ACD},
    {"pid_other_product", "mixed", {"-p0521"}, "vid_0acd:pid_0521:bus_1:device_3\n"},
    {"pid_short_hex", "mixed", {"-v1d6b", "-p2"}, "vid_1d6b:pid_0002:bus_1:device_1\n"},
    {"pid_beyond_16_bits_lists_nothing", "mixed", {"-p10520"}, ""},
    {"only_last_eight_digits_count", "mixed", {"-p100000520"}, R_1_2 + R_31_6},
    {"uppercase_hex_value", "mixed", {"-v0ACD", "-p0520"}, R_1_2 + R_31_6},
    {"other_vendor", "mixed", {"-v1234"}, "vid_1234:pid_0520:bus_2:device_4\n"},
    {"vid_empty_is_zero", "mixed", {"-v"}, "vid_0000:pid_0520:bus_4:device_8\n"},
    {"vid_ffffffff_has_no_wildcard", "mixed", {"-vffffffff"}, ""},
    {"vid_not_hex_has_no_wildcard", "mixed", {"-vx", "-px"}, ""},
    {"later_option_wins", "mixed", {"-v1234", "-v0acd", "-p0521", "-p0520"}, R_1_2 + R_31_6},
    {"selector_alone_still_lists", "mixed", {"-d"}, R_1_2 + R_31_6},
    {"listing_ignores_selector", "mixed", {"-dvid_1234"}, R_1_2 + R_31_6},
    {"unknown_command_name_ignored", "mixed", {"-cversion"}, R_1_2 + R_31_6},
    {"list_after_command_wins", "mixed", {"-creview_all", "-l"}, R_1_2 + R_31_6},
    {"list_letter_ignores_rest", "mixed", {"-h02 52", "-lxyz"}, R_1_2 + R_31_6},
    {"named_command_then_list", "mixed", {"-cget_version", "-l", "-v1234"}, "vid_1234:pid_0520:bus_2:device_4\n"},
    // Standard input and error closed by the caller (<&-, 2>&-).
    {"stdin_closed", "mixed", {}, R_1_2 + R_31_6, {0}},
    {"stderr_closed", "mixed", {}, R_1_2 + R_31_6, {2}},
    {"stdin_and_stderr_closed", "mixed", {}, R_1_2 + R_31_6, {0, 2}},
    {"listing_ignores_hidraw", "mixed", {"--hidraw"}, R_1_2 + R_31_6},
    {"list_after_hidraw_command_wins", "mixed", {"-creview_all", "--hidraw", "-l"}, R_1_2 + R_31_6},
    {"listing_ignores_records", "mixed", {"--records"}, R_1_2 + R_31_6},
    {"list_after_records_command_wins", "mixed", {"-creview_all", "--records", "-l"}, R_1_2 + R_31_6},
};

// GoogleTest finds this by argument type, so it stays in the namespace of ListCase; a failure then
// shows the row's name.
void PrintTo(const ListCase &c, std::ostream *os) { *os << c.name; }

class Listing : public ::testing::TestWithParam<ListCase> {};

TEST_P(Listing, PrintsMatchingDevicesAndOpensNone)
{
    const ListCase &c = GetParam();
    const model::Scenario &s = model::scenario(c.scenario);
    model::UmockdevBus bus(s);
    blackbox::RunOptions opt;
    opt.args = c.args;
    opt.closed_fds = c.closed;
    const blackbox::RunResult r = blackbox::run(bus, opt);
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    // Holds for rows that match nothing too: an empty listing is a success.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    // Checked on every row, including those that also give a command, a selector or --hidraw.
    EXPECT_FALSE(blackbox::any_opened(bus, s.devices.size()));
}

// Each row becomes a test of its own, so a new case needs only a new row.
INSTANTIATE_TEST_SUITE_P(Table, Listing, ::testing::ValuesIn(list_cases), blackbox::RowName());

}  // namespace
