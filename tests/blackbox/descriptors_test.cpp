// SPDX-License-Identifier: MIT
// The simulated reader's one descriptor set, as the umockdev depth serves
// it: the sysfs `descriptors` file libusb lists devices from, and the
// descriptors a program reads over the bus, are the model's bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "cases.h"
#include "descriptors.h"
#include "spaced_hex.h"

namespace {

using model::spaced_hex;

// The one `descriptors` file of the testbed's sysfs.
model::Bytes sysfs_descriptors(const model::UmockdevBus &bus)
{
    for (const auto &e : std::filesystem::recursive_directory_iterator(bus.root_dir() + "/sys/devices")) {
        if (e.path().filename() == "descriptors") {
            std::ifstream f(e.path(), std::ios::binary);
            return model::Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
    }
    return {};
}

TEST(Descriptors, SysfsAndTheBusServeTheModelsBytes)
{
    // Unbound, so that the probe may ask interface 0 for its report
    // descriptor.
    const model::Scenario s = model::scenario("unbound");
    const model::Device &d = s.devices.at(0);
    model::UmockdevBus bus(s);

    EXPECT_EQ(spaced_hex(sysfs_descriptors(bus)), spaced_hex(model::sysfs_descriptors(d)));

    blackbox::RunOptions opt;
    opt.program = QUODLIN_DESCRIPTOR_PROBE;
    const blackbox::RunResult r = blackbox::run(bus, opt);
    ASSERT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
    EXPECT_EQ(r.out, spaced_hex(model::device_descriptor(d)) + "\n" + spaced_hex(model::configuration_descriptor(d)) +
                         "\n" + spaced_hex(model::report_descriptor(d)) + "\n");
    // What the report descriptor's length in the HID descriptor says.
    const model::Bytes hid = model::hid_descriptor(d);
    EXPECT_EQ(hid.at(7) | hid.at(8) << 8, static_cast<int>(model::report_descriptor(d).size()));
    EXPECT_TRUE(bus.unknown_requests().empty());
}

}  // namespace
