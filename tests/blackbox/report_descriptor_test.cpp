// SPDX-License-Identifier: MIT
// --descriptor: each listed device's HID report descriptor, as sysfs has
// it, in hex, decoded and summed up, or why there is none; read without
// opening any device.
#include <gtest/gtest.h>

#include "cases.h"
#include "strict_json.h"

namespace {

using strict_json::Value;

// "report_descriptors": the reader at 1-3, then at 1-2 the vendor page
// device with Feature reports 1 to 4 and Input and Output reports 5.
const std::string READER_NAME = "vid_0acd:pid_0520:bus_1:device_3";
// The same bytes as in READER, as the JSON listing gives them: one line with single spaces and
// none at the end, where the text listing breaks after 16 bytes and ends each line with a space.
const std::string READER_HEX = "06 00 ff 09 01 a1 01 15 00 26 ff 00 75 08 95 08 09 01 81 02 09 02 b1 02 c0";
// The whole text block for one device: name, raw bytes, decoded items, then sizes. There is no
// Report ID item, so the reports are numbered 0 and no ID byte is counted: 8 fields of 8 bits make
// 8 bytes. Strings here are built in order of definition, so READER_NAME must stay above this.
const std::string READER = READER_NAME +
                           "\n"
                           "06 00 ff 09 01 a1 01 15 00 26 ff 00 75 08 95 08 \n"
                           "09 01 81 02 09 02 b1 02 c0 \n"
                           "Usage Page (Vendor Defined 0xFF00)\n"
                           "Usage (0x01)\n"
                           "Collection (Application)\n"
                           "  Logical Minimum (0)\n"
                           "  Logical Maximum (255)\n"
                           "  Report Size (8)\n"
                           "  Report Count (8)\n"
                           "  Usage (0x01)\n"
                           "  Input (Data,Var,Abs)\n"
                           "  Usage (0x02)\n"
                           "  Feature (Data,Var,Abs)\n"
                           "End Collection\n"
                           "Input report 0: 8 bytes\n"
                           "Feature report 0: 8 bytes\n";
const std::string FEATURES_NAME = "vid_0acd:pid_0520:bus_1:device_5";
// With Report IDs each size includes the ID byte: report 1 is 3 + 1 = 4 bytes, and report 3, whose
// count of 256 needs two bytes in the item, is 257. Report 4 has two Feature items of 4 one-bit
// fields, the second constant padding; together they fill one byte, so the size is 2. The summary
// goes by kind, input, output, feature, and then by ID, so report 5 comes first although the
// descriptor declares it last.
const std::string FEATURES = FEATURES_NAME +
                             "\n"
                             "06 00 ff 09 01 a1 01 15 00 26 ff 00 75 08 85 01 \n"
                             "95 03 09 02 b1 02 85 02 95 08 09 03 b1 02 85 03 \n"
                             "96 00 01 09 04 b2 02 01 85 04 75 01 95 04 09 05 \n"
                             "b1 02 b1 03 85 05 75 08 95 02 09 06 81 02 09 07 \n"
                             "91 82 c0 \n"
                             "Usage Page (Vendor Defined 0xFF00)\n"
                             "Usage (0x01)\n"
                             "Collection (Application)\n"
                             "  Logical Minimum (0)\n"
                             "  Logical Maximum (255)\n"
                             "  Report Size (8)\n"
                             "  Report ID (1)\n"
                             "  Report Count (3)\n"
                             "  Usage (0x02)\n"
                             "  Feature (Data,Var,Abs)\n"
                             "  Report ID (2)\n"
                             "  Report Count (8)\n"
                             "  Usage (0x03)\n"
                             "  Feature (Data,Var,Abs)\n"
                             "  Report ID (3)\n"
                             "  Report Count (256)\n"
                             "  Usage (0x04)\n"
                             "  Feature (Data,Var,Abs,Buf)\n"
                             "  Report ID (4)\n"
                             "  Report Size (1)\n"
                             "  Report Count (4)\n"
                             "  Usage (0x05)\n"
                             "  Feature (Data,Var,Abs)\n"
                             "  Feature (Cnst,Var,Abs)\n"
                             "  Report ID (5)\n"
                             "  Report Size (8)\n"
                             "  Report Count (2)\n"
                             "  Usage (0x06)\n"
                             "  Input (Data,Var,Abs)\n"
                             "  Usage (0x07)\n"
                             "  Output (Data,Var,Abs,Vol)\n"
                             "End Collection\n"
                             "Input report 5: 3 bytes\n"
                             "Output report 5: 3 bytes\n"
                             "Feature report 1: 4 bytes\n"
                             "Feature report 2: 9 bytes\n"
                             "Feature report 3: 257 bytes\n"
                             "Feature report 4: 2 bytes\n";

struct DescriptorCase {
    const char *name;
    const char *scenario;
    std::vector<std::string> args;
    // The exact stdout, empty when nothing is listed. Status 0 and an empty stderr are expected of
    // every row, so a reason for having no descriptor belongs here and is not an error.
    std::string out;
};

// READER and FEATURES each end in a newline, so the extra one between them makes the blank line.
// --port, --serial, -v and -p choose what is listed, while -d leaves both devices in. The --long
// row swaps the first line: READER.substr(READER_NAME.size()) keeps everything from the newline
// after the name. These rows copy the strings above, so they must be defined after them.
const DescriptorCase descriptor_cases[] = {
    {"a_blank_line_between_devices", "report_descriptors", {"--descriptor"}, READER + "\n" + FEATURES},
    {"narrowed_by_port", "report_descriptors", {"--descriptor", "--port=1-2"}, FEATURES},
    {"narrowed_by_serial", "report_descriptors", {"--serial=QL-0003", "--descriptor"}, READER},
    {"the_selector_narrows_nothing", "report_descriptors", {"--descriptor", "-dbus_1:device_5"},
     READER + "\n" + FEATURES},
    {"after_a_command_still_a_listing", "report_descriptors", {"-creview_all", "-l", "--descriptor", "--port=1-3"},
     READER},
    {"the_long_line_in_place_of_the_name", "report_descriptors", {"--long", "--descriptor", "--port=1-3"},
     READER_NAME + " port=1-3 serial=QL-0003 driver=usbhid hidraw=/dev/hidraw1 "
                   "manufacturer=quodlin\\x20test\\x20bench product=Simulated\\x20reader" +
         READER.substr(READER_NAME.size())},
    {"no_device", "none", {"--descriptor"}, ""},
    {"not_hid", "hub_disk_reader", {"-v0781", "-p5567", "--descriptor"},
     "vid_0781:pid_5567:bus_2:device_3\nno report descriptor: interface 0 is not a HID interface\n"},
    {"a_hub", "hub_disk_reader", {"-v1d6b", "-p2", "--descriptor"},
     "vid_1d6b:pid_0002:bus_1:device_1\nno report descriptor: interface 0 is not a HID interface\n"},
    {"no_driver", "unbound", {"--descriptor"},
     "vid_0acd:pid_0520:bus_3:device_9\nno report descriptor: no driver is bound to interface 0\n"},
    {"no_interface_0", "no_interface_0", {"--descriptor"},
     "vid_0acd:pid_0520:bus_3:device_9\nno report descriptor: the device has no interface 0\n"},
};

// GoogleTest finds this by argument type and shows the row's name in a failure instead of dumping
// the struct's bytes.
void PrintTo(const DescriptorCase &c, std::ostream *os) { *os << c.name; }

class DescriptorListing : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(DescriptorListing, ShowsEachDevicesReportDescriptorAndOpensNone)
{
    const DescriptorCase &c = GetParam();
    const model::Scenario &s = model::scenario(c.scenario);
    model::UmockdevBus bus(s);
    const blackbox::RunResult r = blackbox::run_args(bus, c.args);
    // A run ended by a signal has no exit status of its own, so this is checked beside the status.
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    // The count is the scenario's, not the listing's, so devices the arguments narrowed out are
    // checked too.
    EXPECT_FALSE(blackbox::any_opened(bus, s.devices.size()));
    // Reading must leave the driver bindings as they were: a bound device keeps its driver, and an
    // unbound one still has none, shown as an empty string.
    for (std::size_t i = 0; i < s.devices.size(); ++i)
        EXPECT_EQ(bus.driver_now(i), s.devices[i].bound ? s.devices[i].driver : "") << i;
}

INSTANTIATE_TEST_SUITE_P(Table, DescriptorListing, ::testing::ValuesIn(descriptor_cases), blackbox::RowName());

// A device of the JSON listing, its report descriptor and reports added
// after what it always has.
const std::vector<std::string> DEVICE_KEYS = {"type",   "name",         "vid",     "pid",        "bus",
                                              "device", "port",         "serial",  "driver",     "hidraw",
                                              "manufacturer", "product", "descriptor", "reports"};

struct Report {
    std::string kind;
    long long id;
    // Includes the report ID byte when the ID is not 0, as in the text summary.
    long long bytes;
    // EXPECT_EQ on vectors of Report needs this; the vectors also compare length and order, so a
    // report out of place fails.
    bool operator==(const Report &o) const { return kind == o.kind && id == o.id && bytes == o.bytes; }
};

// Turns the "reports" array into plain structs, keeping its order. The checks inside are EXPECT,
// since the ASSERT macros return without a value and would not compile in a function that returns
// one.
std::vector<Report> reports_of(const Value &v)
{
    std::vector<Report> out;
    for (const Value &r : v.items) {
        // The keys are compared as a list, so an extra, missing or reordered key fails.
        EXPECT_EQ(r.keys(), (std::vector<std::string>{"kind", "id", "bytes"}));
        out.push_back({r.at("kind").string(), r.at("id").integer(), r.at("bytes").integer()});
    }
    return out;
}

TEST(DescriptorListingJson, AddsTheDescriptorAndItsReports)
{
    model::UmockdevBus bus(model::scenario("report_descriptors"));
    const blackbox::RunResult r = blackbox::run_args(bus, {"--json", "--descriptor"});
    ASSERT_EQ(r.status, 0) << blackbox::describe(r);
    EXPECT_EQ(r.err, "");
    std::vector<Value> objects;
    // Declared outside and assigned here because the macro runs its statement in a block of its
    // own. Output that is not strict JSON stops the test, as nothing below could be read from it.
    ASSERT_NO_THROW(objects = strict_json::parse_lines(r.out)) << r.out;
    // Must be fatal: objects[0] and objects[1] are indexed below.
    ASSERT_EQ(objects.size(), 2U) << r.out;
    for (const Value &o : objects)
        EXPECT_EQ(o.keys(), DEVICE_KEYS);
    EXPECT_EQ(objects[0].at("name").string(), READER_NAME);
    EXPECT_EQ(objects[0].at("descriptor").string(), READER_HEX);
    EXPECT_EQ(reports_of(objects[0].at("reports")), (std::vector<Report>{{"input", 0, 8}, {"feature", 0, 8}}));
    EXPECT_EQ(objects[1].at("name").string(), FEATURES_NAME);
    // 67 bytes at two digits and a space each, less the last space: 200 characters. The bytes
    // themselves are compared in the text cases.
    EXPECT_EQ(objects[1].at("descriptor").string().size(), 67U * 3 - 1);
    // Same order and sizes as the summary lines in FEATURES, so the two formats are held to the
    // same numbers.
    EXPECT_EQ(reports_of(objects[1].at("reports")),
              (std::vector<Report>{{"input", 5, 3},
                                   {"output", 5, 3},
                                   {"feature", 1, 4},
                                   {"feature", 2, 9},
                                   {"feature", 3, 257},
                                   {"feature", 4, 2}}));
    EXPECT_FALSE(blackbox::any_opened(bus, 2));
}

// The text listing gives a reason for this scenario; JSON gives null for both values. The options
// come in the other order than in the test above, which must make no difference.
TEST(DescriptorListingJson, NullWhereThereIsNone)
{
    model::UmockdevBus bus(model::scenario("unbound"));
    const blackbox::RunResult r = blackbox::run_args(bus, {"--descriptor", "--json"});
    ASSERT_EQ(r.status, 0) << blackbox::describe(r);
    EXPECT_EQ(r.err, "");
    std::vector<Value> objects;
    ASSERT_NO_THROW(objects = strict_json::parse_lines(r.out)) << r.out;
    ASSERT_EQ(objects.size(), 1U) << r.out;
    // The keys stay in place even without a descriptor, so a consumer can rely on the same shape
    // for each device.
    EXPECT_EQ(objects[0].keys(), DEVICE_KEYS);
    EXPECT_TRUE(objects[0].at("descriptor").is_null());
    EXPECT_TRUE(objects[0].at("reports").is_null());
}

// The listing's errors end it as they end any listing.
TEST(DescriptorListingErrors, AsAnyListing)
{
    model::UmockdevBus bus(model::scenario("report_descriptors"));
    blackbox::RunOptions opt;
    opt.args = {"--descriptor"};
    // Every write to /dev/full fails with "no space left", which forces the output error.
    opt.stdout_path = "/dev/full";
    const blackbox::RunResult full = blackbox::run(bus, opt);
    // A copy, so the plain listing writes to /dev/full as well and differs in its arguments alone.
    blackbox::RunOptions plain = opt;
    plain.args = {};
    const blackbox::RunResult listing = blackbox::run(bus, plain);
    // Compared with the plain listing's own result rather than a fixed text, so the two cannot
    // drift apart.
    EXPECT_EQ(full.status, listing.status) << blackbox::describe(full);
    EXPECT_EQ(full.err, listing.err);
    // Without this the test would also pass if both runs ignored the failed write and ended with
    // 0.
    EXPECT_NE(full.status, 0);
}

}  // namespace
