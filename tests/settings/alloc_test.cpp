// SPDX-License-Identifier: MIT
// Running out of memory inside the record operations. This binary is linked
// with --wrap=malloc and --wrap=free, so every malloc and free call made by
// the code linked into it (the record operations among them) comes through
// here, and a test can make one chosen allocation fail and count the blocks
// left behind.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "records.h"
#include "decoders/settings.h"

extern "C" void *__real_malloc(std::size_t size);
extern "C" void __real_free(void *ptr);

namespace {

// Only touched by the test thread, between arm() and disarm().
struct Watch {
    bool on = false;
    long until_failure = 0; // the allocation that fails, counting from 1; 0 for none
    long calls = 0;
    long live = 0; // blocks handed out and not yet freed
};
Watch watch;

void arm(long fail_at)
{
    watch = Watch{};
    watch.on = true;
    watch.until_failure = fail_at;
}

void disarm() { watch.on = false; }

} // namespace

extern "C" void *__wrap_malloc(std::size_t size)
{
    if (!watch.on)
        return __real_malloc(size);
    ++watch.calls;
    if (watch.calls == watch.until_failure)
        return nullptr;
    void *p = __real_malloc(size);
    if (p != nullptr)
        ++watch.live;
    return p;
}

extern "C" void __wrap_free(void *ptr)
{
    if (watch.on && ptr != nullptr)
        --watch.live;
    __real_free(ptr);
}

namespace {

using records::Bytes;
using records::contents;
using records::exact;
using records::Record;

TEST(AllocationFailure, WrapperSeesTheRecordOperations)
{
    arm(0);
    FLOCK *rec = flock_new(1, nullptr, 0);
    disarm();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(watch.calls, 1);
    arm(0);
    flock_delete(rec);
    disarm();
    EXPECT_EQ(watch.live, -1);
}

TEST(AllocationFailure, FlockNewLeavesNothingBehind)
{
    auto value = exact({0x41, 0x42});
    for (long fail_at : {1L, 2L}) {
        arm(fail_at);
        FLOCK *rec = flock_new(0x01, value.get(), 2);
        const long live = watch.live;
        disarm();
        EXPECT_EQ(rec, nullptr) << "allocation " << fail_at;
        EXPECT_EQ(live, 0) << "allocation " << fail_at;
    }
}

TEST(AllocationFailure, FlockSetValueLeavesNoValue)
{
    auto start = exact({0x61, 0x62, 0x63});
    FLOCK *rec = flock_new(0x05, start.get(), 3);
    ASSERT_NE(rec, nullptr);
    const struct {
        const char *name;
        bool own;
    } cases[] = {{"new bytes", false}, {"its own value", true}};
    auto fresh = exact({0x31, 0x32, 0x33, 0x34});
    for (const auto &c : cases) {
        ASSERT_EQ(flock_set_value(rec, start.get(), 3), 0);
        arm(1);
        const int r = flock_set_value(rec, c.own ? rec->value : fresh.get(), c.own ? 3 : 4);
        const long live = watch.live;
        disarm();
        EXPECT_EQ(r, -1) << c.name;
        EXPECT_EQ(rec->value, nullptr) << c.name;
        EXPECT_EQ(rec->len, 0) << c.name;
        // The old value was freed, not left hanging.
        EXPECT_EQ(live, -1) << c.name;
    }
    flock_delete(rec);
}

// Whichever allocation fails, parsing stops there: the list holds the records
// made before it, properly ended, the count says how many, and freeing them
// returns every block.
TEST(AllocationFailure, ParseFlockKeepsAWellFormedList)
{
    const Bytes reply = {0x06, 0x02, 0x01, 0x01, 0x41, 0x02, 0x02, 0x61, 0x62, 0x03, 0x03, 0x7a, 0x79, 0x78};
    const std::vector<Record> all = {{0x01, {0x41}}, {0x02, {0x61, 0x62}}, {0x03, {0x7a, 0x79, 0x78}}};
    auto buf = exact(reply);
    // Two blocks per record; the seventh allocation is never made.
    for (long fail_at = 1; fail_at <= 7; ++fail_at) {
        const long whole = (fail_at - 1) / 2 < 3 ? (fail_at - 1) / 2 : 3;
        FLOCK stale{};
        FLOCK *head = &stale;
        arm(fail_at);
        const int n = parseFlock(buf.get(), static_cast<int>(reply.size()), &head);
        const long calls = watch.calls;
        const long live_after_parse = watch.live;
        disarm();
        EXPECT_EQ(n, whole) << "allocation " << fail_at;
        EXPECT_EQ(calls, fail_at <= 6 ? fail_at : 6) << "allocation " << fail_at;
        EXPECT_EQ(live_after_parse, 2 * whole) << "allocation " << fail_at;
        EXPECT_EQ(contents(head), std::vector<Record>(all.begin(), all.begin() + whole)) << "allocation " << fail_at;
        if (whole == 0) {
            EXPECT_EQ(head, nullptr) << "allocation " << fail_at;
        }
        arm(0);
        records::free_list(head);
        const long live_after_free = watch.live;
        disarm();
        EXPECT_EQ(live_after_free, -2 * whole) << "allocation " << fail_at;
    }
}

} // namespace
