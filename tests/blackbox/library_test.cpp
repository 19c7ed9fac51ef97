// SPDX-License-Identifier: MIT
// The exchange called as a library: what the command line can never pass
// it. libusb_init is wrapped here to see whether the library was started.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "library/device.h"

namespace {
int init_calls = 0;
// Set: as libusb starts, a file of its own is opened at the lowest free
// number, as libusb's own files are, and kept here.
bool open_beside_init = false;
int opened_beside = -1;
}

extern "C" int LIBUSB_CALL libusb_init(libusb_context **ctx)
{
    ++init_calls;
    using Fn = int (*)(libusb_context **);
    void *sym = dlsym(RTLD_NEXT, "libusb_init");
    Fn fn;
    std::memcpy(&fn, &sym, sizeof fn);
    if (open_beside_init && opened_beside < 0)
        opened_beside = memfd_create("libusb's own", MFD_CLOEXEC);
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

// A caller that closed its standard error: the number is free, and the
// first file the call opens (here one beside libusb's start) takes it. The
// call writes no message then, into that file or anywhere; it still returns
// what it would have.
TEST(ExchangeLibrary, ClosedStderrMeansNoMessage)
{
    char nowhere[] = "no device is named this";
    const struct quodlin_target target = {sizeof target, nowhere, nullptr, nullptr, 0, 0, 0};
    const struct quodlin_target hidraw = {sizeof hidraw, nowhere, nullptr, nullptr, 1, 0, 0};
    struct Call {
        const char *name;
        std::function<int(unsigned char *)> send;
    };
    const Call calls[] = {
        {"dev_send_cmd", [&](unsigned char *cmd) { return dev_send_cmd(nowhere, cmd, 1); }},
        {"dev_send_cmd_hidraw", [&](unsigned char *cmd) { return dev_send_cmd_hidraw(nowhere, cmd, 1); }},
        {"dev_send_cmd_to", [&](unsigned char *cmd) { return dev_send_cmd_to(&target, cmd, 1); }},
        {"dev_send_cmd_to_hidraw", [&](unsigned char *cmd) { return dev_send_cmd_to(&hidraw, cmd, 1); }},
    };
    for (const Call &c : calls) {
        std::array<unsigned char, 1> one = {0x7f};
        // What the call says and returns with stderr open.
        testing::internal::CaptureStderr();
        const int open_result = c.send(one.data());
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_NE(said, "") << c.name << " says nothing to compare with";

        const int saved = dup(STDERR_FILENO);
        ASSERT_GE(saved, 0);
        close(STDERR_FILENO);
        open_beside_init = true;
        opened_beside = -1;
        const int closed_result = c.send(one.data());
        open_beside_init = false;
        std::string got;
        if (opened_beside >= 0) {
            std::array<char, 256> buf{};
            const ssize_t n = pread(opened_beside, buf.data(), buf.size(), 0);
            if (n > 0)
                got.assign(buf.data(), static_cast<std::size_t>(n));
            close(opened_beside);
        }
        dup2(saved, STDERR_FILENO);
        close(saved);
        EXPECT_EQ(opened_beside, STDERR_FILENO) << c.name;
        EXPECT_EQ(got, "") << c.name << " wrote into a file of the library's own";
        EXPECT_EQ(closed_result, open_result) << c.name;
    }
}

// A caller that closed its standard output has nowhere for what it asked
// for to go, as the tool refuses to run then: -1 before libusb starts,
// said on stderr, and the number left free for nothing of the call's.
TEST(ExchangeLibrary, ClosedStdoutIsRefusedBeforeLibusbStarts)
{
    char selector[] = "vid_0acd:pid_0520";
    const struct quodlin_target target = {sizeof target, selector, nullptr, nullptr, 0, 0, 0};
    struct Call {
        const char *name;
        std::function<int(unsigned char *)> call;
    };
    const Call calls[] = {
        {"dev_send_cmd", [&](unsigned char *cmd) { return dev_send_cmd(selector, cmd, 5); }},
        {"dev_send_cmd_hidraw", [&](unsigned char *cmd) { return dev_send_cmd_hidraw(selector, cmd, 5); }},
        {"dev_send_cmd_vid_pid", [&](unsigned char *cmd) { return dev_send_cmd_vid_pid(0x0520, 0x0acd, cmd, 5); }},
        {"dev_send_cmd_to", [&](unsigned char *cmd) { return dev_send_cmd_to(&target, cmd, 5); }},
        {"print_devs", [&](unsigned char *) { return print_devs(0x0acd, 0x0520); }},
    };
    for (const Call &c : calls) {
        std::array<unsigned char, 5> cmd = {0x02, 0x52, 0x1f, 0x03, 0x00};
        // Capturing opens a file, which would take the free number.
        testing::internal::CaptureStderr();
        std::fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        ASSERT_GE(saved, 0);
        close(STDOUT_FILENO);
        init_calls = 0;
        const int r = c.call(cmd.data());
        const std::string said = testing::internal::GetCapturedStderr();
        dup2(saved, STDOUT_FILENO);
        close(saved);
        EXPECT_EQ(r, -1) << c.name;
        EXPECT_EQ(said, "Cannot write output: Bad file descriptor\n") << c.name;
        EXPECT_EQ(init_calls, 0) << c.name;
        EXPECT_EQ(cmd[4], 0x00) << c.name << " put the check byte in, as if to send";
    }
}

}  // namespace
