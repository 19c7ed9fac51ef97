// SPDX-License-Identifier: MIT
// The simulated reader itself, where the cases above stand on it keeping
// the kernel's rules for interface 0's claim: a call of a file that has
// closed leaves no claim behind. umockdev passes on a call of a process
// killed with it on its way after the close, and a claim it left would keep
// the watcher from giving the interface its driver back.
#include <gtest/gtest.h>

#include <functional>

#include "device_model.h"
#include "requests.h"

namespace {

struct LateCallCase {
    const char *name;
    std::function<void(model::DeviceModel &, int)> call;  // by the closed file
};

const LateCallCase late_call_cases[] = {
    {"transfer", [](model::DeviceModel &m, int file) {
         model::Setup get;
         get.bmRequestType = model::CLASS_INTERFACE_IN;
         get.bRequest = model::HID_GET_REPORT;
         get.wValue = model::FEATURE_REPORT_0;
         get.wLength = 8;
         m.control(get, {}, 3, false, file);
     }},
    {"claim", [](model::DeviceModel &m, int file) { m.claim(file, 0, 3); }},
};

void PrintTo(const LateCallCase &c, std::ostream *os) { *os << c.name; }

class LateCall : public ::testing::TestWithParam<LateCallCase> {};

TEST_P(LateCall, OfAClosedFileLeavesNoClaim)
{
    model::DeviceModel m{model::Device{}};
    const int tool = m.open(0);
    ASSERT_EQ(m.disconnect(tool, 0, 1).ret, 0);
    m.close(tool, 2);
    GetParam().call(m, tool);
    EXPECT_FALSE(m.claimed());
    const int watcher = m.open(4);
    EXPECT_EQ(m.connect(watcher, 0, 5).ret, 1) << "the driver could not have the interface back";
    EXPECT_TRUE(m.driver_bound());
}

INSTANTIATE_TEST_SUITE_P(Model, LateCall, ::testing::ValuesIn(late_call_cases),
                         [](const auto &row) { return std::string(row.param.name); });

}  // namespace
