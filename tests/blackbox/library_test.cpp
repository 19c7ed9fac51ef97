// SPDX-License-Identifier: MIT
// The exchange called as a library: what the command line can never pass
// it. libusb_init is wrapped here to see whether the library was started.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <array>
#include <cstring>

#include "device.h"

namespace {
int init_calls = 0;
}

extern "C" int LIBUSB_CALL libusb_init(libusb_context **ctx)
{
    ++init_calls;
    using Fn = int (*)(libusb_context **);
    void *sym = dlsym(RTLD_NEXT, "libusb_init");
    Fn fn;
    std::memcpy(&fn, &sym, sizeof fn);
    return fn(ctx);
}

namespace {

TEST(ExchangeLibrary, NoBytesIsRefusedBeforeLibusbStarts)
{
    for (int len : {0, -1, -1024}) {
        std::array<unsigned char, 8> cmd = {0x02, 0x52, 0x1f, 0x03, 0x4c, 0xee, 0xee, 0xee};
        const auto before = cmd;
        char selector[] = "vid_0acd:pid_0520";
        init_calls = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(dev_send_cmd(selector, cmd.data(), len), -1) << len;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << len;
        EXPECT_EQ(init_calls, 0) << len;
        EXPECT_EQ(cmd, before) << "no check byte may be written for " << len;
        EXPECT_EQ(dev_send_cmd_vid_pid(0x0520, 0x0acd, cmd.data(), len), -1) << len;
        EXPECT_EQ(init_calls, 0) << len;
        testing::internal::CaptureStderr();
        EXPECT_EQ(dev_send_cmd_hidraw(selector, cmd.data(), len), -1) << len;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << len;
        EXPECT_EQ(init_calls, 0) << len;
        EXPECT_EQ(cmd, before) << "no check byte may be written for " << len;
    }
    // One byte is a command, so the wrapper does see libusb started. The
    // selector names no device on any machine.
    std::array<unsigned char, 1> one = {0x7f};
    char nowhere[] = "no device is named this";
    testing::internal::CaptureStderr();
    EXPECT_NE(dev_send_cmd(nowhere, one.data(), 1), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(init_calls, 1);
    testing::internal::CaptureStderr();
    EXPECT_NE(dev_send_cmd_hidraw(nowhere, one.data(), 1), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(init_calls, 2);
}

}  // namespace
