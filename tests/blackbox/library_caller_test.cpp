// SPDX-License-Identifier: MIT
// What a program that links the library meets, through the real libusb:
// its own stdout closed under the reply, a SIGPIPE sent to it, a timer's
// signals during the pause, a stop during that pause, and null pointers
// where the C interface takes pointers.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <iostream>
#include <sstream>
#include <csignal>
#include <cstdio>
#include <thread>

#include "cases.h"

namespace {

using model::EventKind;

const std::string REPLY = blackbox::lines_of({{0x06, 0x02, 0x01, 0x02, 0x41, 0x42, 0x03, 0x47},
                                              {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80},
                                              {0x15, 0, 0, 0, 0, 0, 0, 0}});
constexpr int INTERRUPTED = -10;  // LIBUSB_ERROR_INTERRUPTED
constexpr std::int64_t PAUSE_NS = 500'000'000;

blackbox::RunOptions caller(std::vector<std::string> args)
{
    blackbox::RunOptions opt;
    opt.program = blackbox::LIBRARY_CALLER;
    opt.args = std::move(args);
    return opt;
}

// Interface 0 went back to its driver through the caller's own file, so
// before the caller was gone: no one else opened the device (run() checks
// that), and the caller's file released and re-attached it.
void expect_handed_back_by_caller(const model::UmockdevBus &bus)
{
    const model::Trace t = bus.trace();
    EXPECT_EQ(t.clients(), std::vector<int>{1}) << blackbox::describe(t);
    EXPECT_EQ(t.of_client(1).interface_events(), blackbox::GIVEN_BACK) << blackbox::describe(t);
    EXPECT_EQ(bus.driver_now(), "usbhid");
}

// ---- Its standard descriptors closed before the call -----------------------------

// A caller that closed what it inherited (a daemon closing 0-99): with
// standard output closed there is nowhere for the reply to go, so the call
// is -1 before anything is opened or sent, and says so where stderr is
// open; with only stderr closed the exchange runs as ever, and writes no
// message. The caller's result goes to a copy of stderr it kept.
struct ClosedFdsCase {
    const char *name;
    const char *scenario;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    bool sent;
};

void PrintTo(const ClosedFdsCase &c, std::ostream *os) { *os << c.name; }

const std::string NO_STDOUT = "Cannot write output: Bad file descriptor\n";

const ClosedFdsCase closed_fds_cases[] = {
    {"zero_to_99_over_usbfs", "reply", {"send", "--close", "0-99"}, "", "result -1\n", false},
    {"zero_to_99_through_hidraw", "reply", {"send", "--hidraw", "--close", "0-99"}, "", "result -1\n", false},
    {"stdout_over_usbfs", "reply", {"send", "--close", "1"}, "", NO_STDOUT + "result -1\n", false},
    {"stdout_through_hidraw", "reply", {"send", "--hidraw", "--close", "1"}, "", NO_STDOUT + "result -1\n", false},
    {"stdout_with_no_device_either", "none", {"send", "--close", "0-1"}, "", NO_STDOUT + "result -1\n", false},
    {"stdout_by_target", "reply", {"to", "vid_0acd", "null", "null", "0", "--close", "1"}, "", NO_STDOUT + "result -1\n",
     false},
    {"stderr_over_usbfs", "reply", {"send", "--close", "2"}, REPLY, "result 0\n", true},
    {"stderr_through_hidraw", "reply", {"send", "--hidraw", "--close", "2"}, REPLY, "result 0\n", true},
    {"stdin_and_stderr_with_no_device", "none", {"send", "--close", "2", "--close", "0"}, "", "result -4\n", false},
};

class CallerDescriptorsClosed : public ::testing::TestWithParam<ClosedFdsCase> {};

TEST_P(CallerDescriptorsClosed, RefusedBeforeAnythingIsOpenedOrRunsSilently)
{
    const ClosedFdsCase &c = GetParam();
    const model::Scenario &s = model::scenario(c.scenario);
    model::UmockdevBus bus(s);
    const blackbox::RunResult r = blackbox::run(bus, caller(c.args));
    EXPECT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    if (s.devices.empty())
        return;
    const model::Trace t = bus.trace();
    if (c.sent) {
        EXPECT_EQ(t.set_reports().size(), 1u) << blackbox::describe(t);
    } else {
        EXPECT_FALSE(blackbox::any_opened(bus, s.devices.size())) << blackbox::describe(t);
        EXPECT_EQ(r.left_behind, 0) << "a watcher was started";
    }
    EXPECT_EQ(bus.driver_now(), "usbhid");
}

INSTANTIATE_TEST_SUITE_P(Table, CallerDescriptorsClosed, ::testing::ValuesIn(closed_fds_cases),
                         blackbox::RowName());

// ---- Its stdout closed mid-reply ---------------------------------------------------

// The closed pipe is the caller's business, not the library's: the library
// hands the reader back first, then the SIGPIPE its write raised takes its
// course, killing a caller that left it at its default and returning -1 to
// one that ignores it. One that catches it has its handler run once, and
// gets -1 too.
struct ClosedCase {
    const char *name;
    std::vector<std::string> args;
    bool dies;
    const char *err = "result -1\n";  // when it lives on
};

void PrintTo(const ClosedCase &c, std::ostream *os) { *os << c.name; }

const ClosedCase closed_cases[] = {
    {"sigpipe_default_dies_of_it_after_the_hand_back", {"send"}, true},
    {"sigpipe_ignored_gets_minus_1", {"send", "--ignore-sigpipe"}, false},
    // The pipe closed before the first reply line, with a line of the
    // caller's own still in stdout's buffer: the flush before that reply
    // line is the write that meets it.
    {"own_line_flushed_first_dies_after_the_hand_back", {"send", "--early-line-to-closed-pipe"}, true},
    {"own_line_flushed_first_ignored_gets_minus_1", {"send", "--early-line-to-closed-pipe", "--ignore-sigpipe"},
     false},
    {"sigpipe_caught_gets_minus_1", {"send", "--catch-sigpipe"}, false, "result -1\nsigpipe 1\n"},
    {"own_line_flushed_first_caught_gets_minus_1", {"send", "--early-line-to-closed-pipe", "--catch-sigpipe"}, false,
     "result -1\nsigpipe 1\n"},
};

class CallerStdoutClosed : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(CallerStdoutClosed, ReaderBackBeforeTheCallerHearsOfIt)
{
    const ClosedCase &c = GetParam();
    model::UmockdevBus bus(model::scenario("endless"));
    blackbox::RunOptions opt = caller(c.args);
    opt.close_stdout_after = 1;
    const blackbox::RunResult r = blackbox::run(bus, opt);
    if (c.dies) {
        EXPECT_FALSE(r.exited) << blackbox::describe(r);
        EXPECT_EQ(r.signal, SIGPIPE) << blackbox::describe(r);
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
        EXPECT_EQ(r.err, c.err);
    }
    expect_handed_back_by_caller(bus);
}

INSTANTIATE_TEST_SUITE_P(Table, CallerStdoutClosed, ::testing::ValuesIn(closed_cases), blackbox::RowName());

// A non-blocking stdout that takes nothing when the first reply line is
// due, with a line of the caller's own still in stdout's buffer: the call
// waits for it, as for its own lines, and the caller's line comes out
// whole before the reply. Here nothing is read from stdout for 2 s from
// the first filler line on, and the caller keeps the pipe full for 1 s
// from the claim, so it is full when the pause ends.
TEST(CallerStdoutFull, OwnBufferedLineWaitedForThenTheReply)
{
    model::UmockdevBus bus(model::scenario("reply"));
    blackbox::RunOptions opt = caller({"send", "--own-line-then-full-stdout"});
    bool waited = false;
    opt.on_output = [&](pid_t, std::size_t, int) {
        if (!waited) {
            waited = true;
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);
    EXPECT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
    EXPECT_EQ(r.err, "result 0\n");
    const std::string tail = "caller's own line\n" + REPLY;
    ASSERT_GE(r.out.size(), tail.size()) << blackbox::describe(r);
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << blackbox::describe(r);
    const std::string filler = r.out.substr(0, r.out.size() - tail.size());
    const std::string line = std::string(4095, '.') + "\n";
    EXPECT_GT(filler.size(), 0u);
    EXPECT_EQ(filler.size() % line.size(), 0u);
    for (std::size_t at = 0; at < filler.size(); at += line.size())
        ASSERT_EQ(filler.compare(at, line.size(), line), 0) << "filler line at " << at;
    expect_handed_back_by_caller(bus);
}

// ---- A SIGPIPE sent from outside -----------------------------------------------------

// kill -PIPE to a caller that leaves SIGPIPE at its default, in the middle of
// an endless reply, its only other thread blocking every signal but the
// SIGUSR1 it waits for: the SIGPIPE waits for the exchange's end. The reply
// goes on, the stop that SIGUSR1 asks for a few lines later ends it with the
// reader handed back by the caller itself, and only then, before the call
// has returned, does the caller die of it.
class CallerSentSigpipe : public ::testing::TestWithParam<blackbox::Path> {};

TEST_P(CallerSentSigpipe, WaitsForTheExchangesEnd)
{
    model::UmockdevBus bus(model::scenario("endless"));
    std::vector<std::string> args = {"send", "--stop-on-usr1"};
    if (GetParam() == blackbox::Path::Hidraw)
        args.emplace_back("--hidraw");
    blackbox::RunOptions opt = caller(args);
    opt.signals_after = {{3, SIGPIPE}, {8, SIGUSR1}};
    const blackbox::RunResult r = blackbox::run(bus, opt);
    EXPECT_FALSE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.signal, SIGPIPE) << blackbox::describe(r);
    EXPECT_EQ(r.err, "");
    const model::Trace t = bus.trace();
    EXPECT_GE(t.get_reports().size(), 8u) << blackbox::describe(t);
    EXPECT_EQ(r.out, blackbox::lines_of(t.get_reports()));
    if (GetParam() == blackbox::Path::Usbfs) {
        expect_handed_back_by_caller(bus);
    } else {
        blackbox::expect_driver_kept(bus, 1);
        EXPECT_EQ(bus.driver_now(), "usbhid");
    }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, CallerSentSigpipe,
                         ::testing::Values(blackbox::Path::Usbfs, blackbox::Path::Hidraw),
                         [](const ::testing::TestParamInfo<blackbox::Path> &p) { return blackbox::path_name(p.param); });

// ---- A timer's signals during the pause ----------------------------------------------

// A SIGALRM every 50 ms cuts each sleep short; the reader still gets its
// whole 500 ms before the first GET_REPORT.
class CallerTimer : public ::testing::TestWithParam<blackbox::Path> {};

TEST_P(CallerTimer, PauseStaysAtLeast500ms)
{
    model::UmockdevBus bus(model::scenario("reply"));
    std::vector<std::string> args = {"send", "--timer-ms", "50"};
    if (GetParam() == blackbox::Path::Hidraw)
        args.emplace_back("--hidraw");
    const blackbox::RunResult r = blackbox::run(bus, caller(args));
    EXPECT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
    EXPECT_EQ(r.err, "result 0\n");
    EXPECT_EQ(r.out, REPLY);
    const model::Trace t = bus.trace();
    const model::Event *last_write = t.last(EventKind::Control, model::HID_SET_REPORT);
    const model::Event *first_read = t.first(EventKind::Control, model::HID_GET_REPORT);
    ASSERT_NE(last_write, nullptr) << blackbox::describe(t);
    ASSERT_NE(first_read, nullptr) << blackbox::describe(t);
    EXPECT_GE(first_read->t_ns - last_write->t_ns, PAUSE_NS) << blackbox::describe(t);
    EXPECT_EQ(bus.driver_now(), "usbhid");
}

INSTANTIATE_TEST_SUITE_P(BothPaths, CallerTimer, ::testing::Values(blackbox::Path::Usbfs, blackbox::Path::Hidraw),
                         [](const ::testing::TestParamInfo<blackbox::Path> &p) { return blackbox::path_name(p.param); });

// ---- A stop during the pause --------------------------------------------------------

// dev_request_stop from a thread of the caller's that takes the only signal
// sent (SIGUSR1), 100 ms into the pause: nothing interrupts the thread in
// the pause but the timer, if there is one. The stop ends the pause: nothing
// is read, and the reader is handed back.
struct StopCase {
    const char *name;
    std::vector<std::string> args;
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

const StopCase stop_cases[] = {
    {"no_signal_in_the_pause", {"send", "--stop-on-usr1"}},
    {"timer_every_50ms", {"send", "--stop-on-usr1", "--timer-ms", "50"}},
};

class CallerStopInPause : public ::testing::TestWithParam<StopCase> {};

TEST_P(CallerStopInPause, EndsThePauseEarly)
{
    model::UmockdevBus bus(model::scenario("reply"));
    blackbox::RunOptions opt = caller(GetParam().args);
    bool written = false;
    opt.on_start = [&](pid_t pid) {
        written = blackbox::eventually([&] {
            const model::Trace t = bus.trace();
            const model::Event *w = t.first(EventKind::Control, model::HID_SET_REPORT);
            return w != nullptr && w->result >= 0;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::kill(pid, SIGUSR1);
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);
    ASSERT_TRUE(written) << "the command never went out";
    EXPECT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
    EXPECT_EQ(r.err, "result " + std::to_string(INTERRUPTED) + "\n");
    EXPECT_EQ(r.out, "");
    const model::Trace t = bus.trace();
    EXPECT_EQ(t.first(EventKind::Control, model::HID_GET_REPORT), nullptr) << blackbox::describe(t);
    expect_handed_back_by_caller(bus);
    // The stop came 100 ms into the pause; the release follows it, not the
    // pause's end.
    const model::Event *write = t.last(EventKind::Control, model::HID_SET_REPORT);
    const model::Event *release = t.first(EventKind::Release);
    ASSERT_NE(write, nullptr);
    ASSERT_NE(release, nullptr);
    EXPECT_GE(release->t_ns - write->t_ns, 100'000'000) << blackbox::describe(t);
    // How soon is measured, not asserted: a loaded machine may take its time.
    RecordProperty("release_after_command_ms", std::to_string((release->t_ns - write->t_ns) / 1'000'000));
}

INSTANTIATE_TEST_SUITE_P(Table, CallerStopInPause, ::testing::ValuesIn(stop_cases), blackbox::RowName());

// ---- Null pointers ------------------------------------------------------------------

// Each refused with -1 before anything is opened, and dev_open leaves the
// caller's handle as it was.
struct NullCase {
    const char *name;
    std::string out;
};

void PrintTo(const NullCase &c, std::ostream *os) { *os << c.name; }

const NullCase null_cases[] = {
    {"send_selector", "-1\n"},  {"send_cmd", "-1\n"},    {"hidraw_selector", "-1\n"},
    {"hidraw_cmd", "-1\n"},     {"vid_pid_cmd", "-1\n"}, {"open_selector", "-1 unchanged\n"},
    {"open_handle", "-1\n"},   {"to_target", "-1\n"},   {"to_cmd", "-1\n"},
};

class CallerNullArgument : public ::testing::TestWithParam<NullCase> {};

TEST_P(CallerNullArgument, RefusedWithMinus1)
{
    const NullCase &c = GetParam();
    model::UmockdevBus bus(model::scenario("one"));
    const blackbox::RunResult r = blackbox::run(bus, caller({"null", c.name}));
    EXPECT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(blackbox::any_opened(bus, 1));
    EXPECT_EQ(bus.driver_now(), "usbhid");
}

INSTANTIATE_TEST_SUITE_P(Table, CallerNullArgument, ::testing::ValuesIn(null_cases), blackbox::RowName());

// ---- Children forked mid-exchange -----------------------------------------------------

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the parent's exchange was doing at each of its forks, by the fork's
// number: the phase that the last step before the fork's mark on stderr
// begins, in the order the steps come over usbfs and through hidraw. The
// reply ends with the end-of-reply report's read; what follows is the
// hand-back.
std::map<int, std::string> phases_at_forks(const std::string &err, bool hidraw)
{
    struct Begins {
        const char *step;
        const char *phase;
    };
    static const std::vector<Begins> usbfs{{"opened ", "turn"},  {"waited ", "claim"},    {"claimed ", "pause"},
                                           {"paused ", "reply"}, {"read 15 ", "hand-back"}, {"returned ", "after"}};
    static const std::vector<Begins> through_hidraw{{"chose ", "turn"},     {"waited ", "open"},
                                                    {"opened ", "pause"},   {"paused ", "reply"},
                                                    {"read 15 ", "hand-back"}, {"returned ", "after"}};
    std::map<int, std::string> phases;
    std::string phase = "open";
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("fork ", 0) == 0) {
            phases[std::stoi(line.substr(5))] = phase;
            continue;
        }
        // The library's steps start with its name.
        line.erase(0, line.rfind("quodlin: ", 0) == 0 ? 9 : 0);
        for (const Begins &b : hidraw ? through_hidraw : usbfs)
            if (line.rfind(b.step, 0) == 0)
                phase = b.phase;
    }
    return phases;
}

struct ForkedCase {
    const char *name;
    const char *form;                  // library_caller forked's FORM
    std::vector<std::string> moments;  // its US... (µs, or @STEP)
    std::string out;                   // each child's stdout
};

void PrintTo(const ForkedCase &c, std::ostream *os) { *os << c.name; }

const std::string LISTING = "vid_0acd:pid_0520:bus_2:device_7\nvid_0acd:pid_0520:bus_1:device_4\n"
                            "vid_0acd:pid_0520:bus_5:device_3\n";

// Each of these readers answers with the end-of-reply report alone.
const std::string END_ONLY = blackbox::lines_of({{0x15, 0, 0, 0, 0, 0, 0, 0}});

// Over usbfs: in the open (libusb_open), in the turn, in the claim, after
// it, at a moment of the pause, in the reply (at once, and inside its
// first transfer), in the hand-back and just after it; through hidraw
// likewise, its own steps.
const std::vector<std::string> USBFS_MOMENTS{"@chose", "@opened", "@waited",    "@claimed", "100000",
                                             "@paused", "@paused+300", "@read_15", "@gave"};
const std::vector<std::string> HIDRAW_MOMENTS{"@chose",  "@waited",     "@opened",  "100000",
                                              "@paused", "@paused+300", "@read_15", "@closed"};

const ForkedCase forked_cases[] = {
    {"usbfs_then_usbfs", "usbfs-usbfs", USBFS_MOMENTS, END_ONLY},
    {"usbfs_then_hidraw", "usbfs-hidraw", USBFS_MOMENTS, END_ONLY},
    {"usbfs_then_target", "usbfs-to", USBFS_MOMENTS, END_ONLY},
    // Listings run side by side (they take no turn): fewer of them at once.
    {"usbfs_then_listing", "usbfs-list", {"@opened", "@claimed", "@paused", "@gave"}, LISTING},
    {"hidraw_then_usbfs", "hidraw-usbfs", HIDRAW_MOMENTS, END_ONLY},
};

class ForkedMidExchange : public ::testing::TestWithParam<ForkedCase> {};

// A caller with one thread in an exchange forks, without exec, at moments
// through every phase of it; each child makes a call of its own, for
// another reader. Every child's call returns, with the reply and the result
// an exchange in a process of its own gives, and the parent's exchange
// goes on as if nothing happened.
TEST_P(ForkedMidExchange, EveryChildsCallReturnsAsItsOwn)
{
#if defined(__SANITIZE_ADDRESS__)
    // GCC 12's AddressSanitizer takes none of its allocator's locks across
    // a fork, so a child forked while another thread of the caller was in
    // malloc waits forever at its first allocation that needs the lock:
    // seen in gdb, a child's libusb_init (udev_monitor_new_from_netlink,
    // malloc) in SizeClassAllocator64::GetFromAllocator's mutex. A child
    // that runs its call in the caller's process (forked once libusb was
    // no longer in use, or through hidraw) cannot help allocating; one that
    // runs it in quodlin-exchange allocates nothing. glibc's malloc takes
    // its locks across fork: the plain build runs these.
    GTEST_SKIP() << "under AddressSanitizer a forked child's malloc may wait for a lock held at the fork";
#endif
    const ForkedCase &c = GetParam();
    model::UmockdevBus bus(model::scenario("three_same"));
    const blackbox::TempFile dir("");
    std::vector<std::string> args{"forked", c.form, dir.dir(), "bus_2:device_7", "bus_1:device_4", "bus_5:device_3",
                                  "--"};
    args.insert(args.end(), c.moments.begin(), c.moments.end());
    const std::size_t forks = c.moments.size();
    blackbox::RunOptions opt = caller(args);
    // What each child allocated before it started quodlin-exchange, if it
    // did: none, as another thread may have held the allocator's locks.
    opt.preloads = {QUODLIN_CHILD_ALLOCS};
    opt.env = {"QUODLIN_VERBOSE=1", "QUODLIN_CHILD_ALLOCS_DIR=" + dir.dir()};
    // The parent's watcher; each child's fresh process and its watcher.
    opt.openers = 1 + 2 * forks;
    const blackbox::RunResult r = blackbox::run(bus, opt);
    EXPECT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
    EXPECT_EQ(r.out, END_ONLY);
    EXPECT_NE(r.err.find("\nresult 0\n"), std::string::npos) << r.err;
    std::map<int, std::string> phases = phases_at_forks(r.err, std::string(c.form).rfind("hidraw", 0) == 0);
    ASSERT_EQ(phases.size(), forks) << r.err;
    std::string table;
    for (std::size_t n = 0; n < forks; ++n) {
        const std::string ended = "child " + std::to_string(n) + " exited 0 in ";
        const std::size_t at = r.err.find(ended);
        EXPECT_NE(at, std::string::npos) << "fork " << n << " (" << phases[static_cast<int>(n)] << "):\n" << r.err;
        const std::string took =
            at == std::string::npos ? "hung" : r.err.substr(at + ended.size(), r.err.find('\n', at) - at - ended.size());
        table += c.moments[n] + ": " + phases[static_cast<int>(n)] + " " + took + "; ";
        const std::string base = dir.dir() + "/" + std::to_string(n);
        EXPECT_EQ(file_text(base + ".out"), c.out) << "fork " << n << " (" << phases[static_cast<int>(n)] << ")";
        EXPECT_EQ(file_text(base + ".err"), "result 0\n") << "fork " << n << " (" << phases[static_cast<int>(n)] << ")";
        std::remove((base + ".out").c_str());
        std::remove((base + ".err").c_str());
    }
    // A child forked once libusb was no longer in use runs its call here,
    // and may allocate; one that runs it elsewhere allocates nothing. How
    // many did is for the record only.
    std::size_t elsewhere = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir.dir())) {
        if (entry.path().filename().string().rfind("allocs.", 0) != 0)
            continue;
        ++elsewhere;
        EXPECT_EQ(file_text(entry.path().string()), "0\n") << "allocations before quodlin-exchange\n" << r.err;
    }
    table += std::to_string(elsewhere) + " elsewhere";
    // What each fork met and how long its child took, for the record only.
    RecordProperty("forks", table);
    std::cout << table << "\n";
    EXPECT_EQ(bus.driver_now(), "usbhid");
}

INSTANTIATE_TEST_SUITE_P(Table, ForkedMidExchange, ::testing::ValuesIn(forked_cases), blackbox::RowName());

}  // namespace
