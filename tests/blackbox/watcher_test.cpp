// SPDX-License-Identifier: MIT
// The watcher the tool leaves behind while it holds interface 0: when the
// tool dies holding it (SIGKILL, the second stop signal), the watcher gives
// the interface back to its driver; otherwise it does nothing and ends. A
// program that links the library gets the same watcher, started the same
// way.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cases.h"

namespace {

using blackbox::eventually;
using model::EventKind;
using model::Fault;
using model::FaultKind;
using model::Op;

constexpr int TOOL = 1;     // the open file the tool's events come through
constexpr int WATCHER = 2;  // and the one of the only other process that opens the node
// The reader's sysfs directory in the testbed: its identity, which the
// watcher keeps open from the note that the reader is taken.
const std::string SYSFS_DIR = "/sys/devices/pci0000:00/0000:00:00.0/usb3/3-1";

// Where in the exchange the tool is killed, and by what.
struct KillCase {
    const char *name;
    const char *scenario;
    std::vector<Fault> faults;
    std::vector<std::string> args;
    // The kill comes once the device has seen this many of these requests...
    std::uint8_t seen_request = 0;
    std::size_t seen = 0;
    // ...or once stdout has this many lines (when seen is 0).
    int lines = 0;
    std::vector<int> signals = {SIGKILL};  // 200 ms apart
};

void PrintTo(const KillCase &c, std::ostream *os) { *os << c.name; }

const KillCase kill_cases[] = {
    // The second chunk of a two-chunk command is on the wire.
    {"during_the_command_write", "reply", {{Op::Write, 1, FaultKind::Never, 0}},
     {"-h01 02 03 04 05 06 07 08 09 0a"}, model::HID_SET_REPORT, 2},
    {"in_the_pause", "reply", {}, {"-creview_all"}, model::HID_SET_REPORT, 1},
    {"after_3_reply_lines", "endless", {}, {"-creview_all"}, 0, 0, 3},
    {"get_report_unanswered", "reply", {{Op::Read, 1, FaultKind::Never, 0}}, {"-creview_all"},
     model::HID_GET_REPORT, 2},
    // The cancellation never completes either, so the second signal ends the
    // tool by its default action before it could hand anything back.
    {"second_signal", "reply", {{Op::Read, 0, FaultKind::Never, 0}}, {"-creview_all"}, model::HID_GET_REPORT, 1, 0,
     {SIGINT, SIGINT}},
};

model::Scenario with_faults(const char *name, const std::vector<Fault> &faults)
{
    model::Scenario s = model::scenario(name);
    for (const Fault &f : faults)
        s = model::with_fault(s, f);
    return s;
}

// What every killed row ends with: the tool took interface 0 and left it
// claimed; the kernel dropped the claim when the tool's file closed; then
// the watcher, through a file of its own, had the driver bind again. It
// never claimed or sent anything itself.
void expect_handed_back_by_watcher(const model::UmockdevBus &bus, const blackbox::RunResult &r)
{
    const model::Trace t = bus.trace();
    EXPECT_EQ(t.clients(), (std::vector<int>{TOOL, WATCHER})) << blackbox::describe(t);
    EXPECT_EQ(t.of_client(TOOL).interface_events(),
              (std::vector<std::string>{"getdriver", "getdriver", "disconnect", "claim"}))
        << blackbox::describe(t);

    std::ptrdiff_t dropped = -1, connected = -1, watcher_open = -1;
    for (std::size_t i = 0; i < t.events.size(); ++i) {
        const model::Event &e = t.events[i];
        const auto at = static_cast<std::ptrdiff_t>(i);
        if (e.kind == EventKind::Dropped && e.client == TOOL)
            dropped = at;
        if (e.kind == EventKind::Open && e.client == WATCHER)
            watcher_open = at;
        if (e.kind == EventKind::Connect && e.client == WATCHER && e.result >= 0 && connected < 0)
            connected = at;
    }
    EXPECT_GE(dropped, 0) << "the tool's claim was never dropped\n" << blackbox::describe(t);
    EXPECT_GT(connected, dropped) << "no CONNECT from the watcher after the claim went\n" << blackbox::describe(t);
    // It looks at the device only once the tool has gone.
    EXPECT_GT(watcher_open, 0);
    for (const model::Event &e : t.of_client(WATCHER).events) {
        EXPECT_TRUE(e.kind == EventKind::Open || e.kind == EventKind::Close || e.kind == EventKind::GetDriver ||
                    e.kind == EventKind::Connect)
            << "the watcher did more than give the interface back\n"
            << blackbox::describe(t);
        // A CONNECT refused only while the dying claim still held it.
        if (e.kind == EventKind::Connect && connected >= 0 &&
            e.t_ns < t.events[static_cast<std::size_t>(connected)].t_ns) {
            EXPECT_EQ(e.result, -EBUSY);
        }
    }
    EXPECT_EQ(bus.driver_now(), "usbhid");
    EXPECT_EQ(r.left_behind, 1);
}

// Runs `program` (the tool when empty) as the row says, kills it where the
// row says, and checks that its watcher gave the interface back.
void kill_and_expect_handed_back(const KillCase &c, const std::string &program)
{
    model::UmockdevBus bus(with_faults(c.scenario, c.faults));
    blackbox::RunOptions opt;
    opt.program = program;
    opt.args = c.args;
    opt.watcher_acts = true;
    bool reached = true;
    bool sent = false;
    auto send_signals = [&c](pid_t pid) {
        for (std::size_t i = 0; i < c.signals.size(); ++i) {
            if (i > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::kill(pid, c.signals[i]);
        }
    };
    if (c.seen > 0) {
        opt.on_start = [&](pid_t pid) {
            reached = eventually([&] { return bus.trace().count(c.seen_request) >= c.seen; });
            send_signals(pid);
        };
    } else {
        opt.on_output = [&](pid_t pid, std::size_t lines, int) {
            if (!sent && lines >= static_cast<std::size_t>(c.lines)) {
                sent = true;
                send_signals(pid);
            }
        };
    }
    const blackbox::RunResult r = blackbox::run(bus, opt);

    ASSERT_TRUE(reached) << "the exchange never got there\n" << blackbox::describe(bus.trace());
    EXPECT_FALSE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.signal, c.signals.back());
    EXPECT_EQ(r.err, "");
    expect_handed_back_by_watcher(bus, r);
}

class Killed : public ::testing::TestWithParam<KillCase> {};

TEST_P(Killed, WatcherGivesTheInterfaceBack) { kill_and_expect_handed_back(GetParam(), ""); }

INSTANTIATE_TEST_SUITE_P(At, Killed, ::testing::ValuesIn(kill_cases), blackbox::RowName());

// ---- A program that links the library -------------------------------------------

// The library caller's arguments for review_all, sent by dev_send_cmd_vid_pid.
std::vector<std::string> send_rev_all(std::vector<std::string> flags = {})
{
    std::vector<std::string> args{"send"};
    args.insert(args.end(), flags.begin(), flags.end());
    return args;
}

// A caller of the library has no handler for SIGINT: it dies of it as of
// SIGKILL, and the watcher the library started for it does the rest.
const KillCase library_kill_cases[] = {
    {"sigkill_mid_reply", "endless", {}, send_rev_all(), 0, 0, 3},
    {"sigint_mid_reply", "endless", {}, send_rev_all(), 0, 0, 3, {SIGINT}},
    {"sigkill_in_the_pause", "reply", {}, send_rev_all(), model::HID_SET_REPORT, 1},
    {"sigint_in_the_pause", "reply", {}, send_rev_all(), model::HID_SET_REPORT, 1, 0, {SIGINT}},
    {"sigkill_mid_reply_on_a_second_thread", "endless", {}, send_rev_all({"--thread"}), 0, 0, 3},
    {"sigkill_with_sigchld_ignored", "endless", {}, send_rev_all({"--ignore-sigchld"}), 0, 0, 3},
};

class LibraryKilled : public ::testing::TestWithParam<KillCase> {};

TEST_P(LibraryKilled, WatcherGivesTheInterfaceBack) { kill_and_expect_handed_back(GetParam(), blackbox::LIBRARY_CALLER); }

INSTANTIATE_TEST_SUITE_P(At, LibraryKilled, ::testing::ValuesIn(library_kill_cases), blackbox::RowName());

// A program that loaded the library through a relative LD_LIBRARY_PATH and
// changed its working directory since, then is killed holding interface 0:
// the watcher started is the one beside the library it loaded, not none,
// and not one the new directory holds at the same relative path.
TEST(LibraryLoadedRelatively, ChdirAfterTheLoadStillFindsItsOwnWatcher)
{
    namespace fs = std::filesystem;
    std::vector<std::string> dirs;
    {
        const blackbox::TempFile install("");
        const blackbox::TempFile elsewhere("");
        dirs = {install.dir(), elsewhere.dir()};
        const fs::path lib = fs::path(install.dir()) / "lib";
        fs::create_directories(lib / "libquodlin0");
        fs::copy_file(QUODLIN_SHARED_LIBRARY, lib / fs::path(QUODLIN_SHARED_LIBRARY).filename());
        fs::copy_file(QUODLIN_WATCH_BINARY, lib / "libquodlin0" / "quodlin-watch");
        // Where the relative path leads after the chdir: a watcher that only
        // leaves a mark.
        const fs::path decoy = fs::path(elsewhere.dir()) / "lib" / "libquodlin0" / "quodlin-watch";
        const std::string mark = elsewhere.dir() + "/decoy-ran";
        fs::create_directories(decoy.parent_path());
        {
            std::ofstream script(decoy);
            script << "#!/bin/sh\ntouch '" << mark << "'\n";
        }
        fs::permissions(decoy, fs::perms::owner_all);

        model::UmockdevBus bus(model::scenario("reply"));
        blackbox::RunOptions opt;
        opt.program = "/bin/sh";
        opt.args = {"-c", "cd '" + install.dir() + "' && LD_LIBRARY_PATH=lib exec " + blackbox::LIBRARY_CALLER +
                              " send --chdir '" + elsewhere.dir() + "'"};
        opt.watcher_acts = true;
        bool paused = false;
        opt.on_start = [&](pid_t pid) {
            paused = eventually([&] { return bus.trace().count(model::HID_SET_REPORT) >= 1; });
            ::kill(pid, SIGKILL);
        };
        const blackbox::RunResult r = blackbox::run(bus, opt);
        ASSERT_TRUE(paused) << blackbox::describe(r);
        EXPECT_EQ(r.signal, SIGKILL);
        EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "the watcher started was the new directory's";
        expect_handed_back_by_watcher(bus, r);
    }
    // The copies and the decoy go with the test: nothing of it stays in $TMPDIR.
    for (const std::string &d : dirs)
        EXPECT_FALSE(fs::exists(d)) << d << " was left behind";
}

// The children of process `parent`, from /proc.
std::vector<pid_t> children_of(pid_t parent);
std::vector<pid_t> others_than(pid_t tool);

struct CallerCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
    bool watched;  // whether a watcher runs beside the exchange
};

void PrintTo(const CallerCase &c, std::ostream *os) { *os << c.name; }

const CallerCase caller_cases[] = {
    {"one_thread", send_rev_all(), {}, "result 0\n", true},
    {"two_threads", send_rev_all({"--thread"}), {}, "result 0\n", true},
    // The watcher is waited for through its pidfd: neither an ignored
    // SIGCHLD (which would reap it unseen) nor the caller's own reaping
    // takes it, and no SIGCHLD comes of it.
    {"sigchld_ignored", send_rev_all({"--ignore-sigchld"}), {}, "result 0\n", true},
    {"waitpid_loop_and_sigchld_handler", send_rev_all({"--reap"}), {}, "result 0\nreaped 0 sigchld 0\n", true},
    // Where no watcher can be started, the exchange runs without one.
    {"no_watcher_executable", send_rev_all(), {"QUODLIN_WATCH=/nonexistent/quodlin-watch"}, "result 0\n", false},
    {"watcher_named_by_the_environment", send_rev_all(), {"QUODLIN_WATCH=" QUODLIN_WATCH_BINARY}, "result 0\n",
     true},
};

// Runs `program` (the tool when empty) as the row says, and checks that the
// exchange ran as it should, with a watcher beside it or none as the row
// says, and left nothing behind.
void expect_watched_and_nothing_left(const CallerCase &c, const std::string &program)
{
    model::UmockdevBus bus(model::scenario("reply"));
    blackbox::RunOptions opt;
    opt.program = program;
    opt.args = c.args;
    opt.env = c.env;
    std::vector<pid_t> children, watchers;
    bool reached = false;
    opt.on_start = [&](pid_t pid) {
        // In the pause after the command: the watcher, if any, is up by now,
        // and no child of the caller's.
        reached = eventually([&] { return bus.trace().count(model::HID_SET_REPORT) >= 1; });
        children = children_of(pid);
        watchers = others_than(pid);
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);

    ASSERT_TRUE(reached) << blackbox::describe(r);
    EXPECT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
    EXPECT_EQ(r.out, blackbox::lines_of({{0x06, 0x02, 0x01, 0x02, 0x41, 0x42, 0x03, 0x47},
                                         {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80},
                                         {0x15, 0, 0, 0, 0, 0, 0, 0}}));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(children, std::vector<pid_t>{});
    EXPECT_EQ(watchers.size(), c.watched ? 1u : 0u);
    // The watcher ended of itself once told "back"; the test, as subreaper,
    // reaped it.
    EXPECT_EQ(r.left_behind, c.watched ? 1 : 0);
    EXPECT_EQ(bus.trace().interface_events(), blackbox::GIVEN_BACK);
    EXPECT_EQ(bus.driver_now(), "usbhid");
}

class LibraryCaller : public ::testing::TestWithParam<CallerCase> {};

TEST_P(LibraryCaller, ExchangeRunsWatchedAndLeavesNothing)
{
    expect_watched_and_nothing_left(GetParam(), blackbox::LIBRARY_CALLER);
}

INSTANTIATE_TEST_SUITE_P(Table, LibraryCaller, ::testing::ValuesIn(caller_cases), blackbox::RowName());

// The tool starts the same watcher the same way, found from where the tool
// is (in the build tree: beside it). Without one it runs as it would with
// one, and says nothing of it.
const CallerCase tool_cases[] = {
    {"found_beside_it", {"-creview_all"}, {}, "", true},
    {"none_to_be_found", {"-creview_all"}, {"QUODLIN_WATCH=/nonexistent/quodlin-watch"}, "", false},
    {"named_by_the_environment", {"-creview_all"}, {"QUODLIN_WATCH=" QUODLIN_WATCH_BINARY}, "", true},
};

class ToolWatched : public ::testing::TestWithParam<CallerCase> {};

TEST_P(ToolWatched, ExchangeRunsWatchedAndLeavesNothing) { expect_watched_and_nothing_left(GetParam(), ""); }

INSTANTIATE_TEST_SUITE_P(Table, ToolWatched, ::testing::ValuesIn(tool_cases), blackbox::RowName());

// ---- A worker the caller makes while an exchange runs ------------------------------

// The pid a worker of the library caller wrote into file, once it has.
pid_t worker_in(const std::string &file)
{
    pid_t w = 0;
    blackbox::eventually([&] {
        std::ifstream f(file);
        return static_cast<bool>(f >> w);
    });
    return w;
}

// Whether process pid has a file open at the usbfs node or the sysfs
// directory of the device: its turn and its claim.
std::string device_files_of(pid_t pid)
{
    std::string found;
    for (int fd = 0; fd < 256; ++fd) {
        const std::string target = blackbox::fd_target(pid, fd);
        if (target.find("/dev/bus/usb/") != std::string::npos || target.find("/sys/devices/") != std::string::npos)
            found += std::to_string(fd) + " " + target + "\n";
    }
    return found;
}

// A run at the reader while the test still holds the caller or its worker:
// the reply never ends, so a line of it shows the run had its turn; SIGINT
// then ends it.
blackbox::RunResult run_beside(model::UmockdevBus &bus)
{
    blackbox::RunOptions next;
    next.args = {"-creview_all"};
    next.beside = true;
    next.signals_after = {{1, SIGINT}};
    return blackbox::run(bus, next);
}

void expect_had_its_turn(const blackbox::RunResult &beside)
{
    EXPECT_EQ(beside.signal, SIGINT) << blackbox::describe(beside);
    EXPECT_NE(beside.out, "") << blackbox::describe(beside);
    EXPECT_EQ(beside.err, "");
}

// The library caller, watched, sending to a reader whose reply never ends
// and making a worker as flag says (--fork-worker, --clone-worker), which
// writes its pid into file; the watcher and the worker are left behind,
// and more processes where a row says.
blackbox::RunOptions caller_with_worker(const char *flag, const std::string &file, std::size_t more = 0)
{
    blackbox::RunOptions opt;
    opt.program = blackbox::LIBRARY_CALLER;
    opt.args = send_rev_all({flag, file});
    opt.watcher_acts = true;
    opt.openers = 2 + more;
    return opt;
}

// A pre-fork server: the caller forks a worker, without exec, while its
// exchange has interface 0 claimed, then is killed. The worker keeps none
// of the exchange's files: the claim goes with the caller, the watcher has
// the driver bound again while the worker lives on, and another run gets
// its turn at the reader meanwhile.
TEST(ForkedWorker, KeepsNeitherTheClaimNorTheTurn)
{
    model::UmockdevBus bus(model::scenario("endless"));
    const blackbox::TempFile file("");
    blackbox::RunOptions opt = caller_with_worker("--fork-worker", file.path(), 1);  // and the run beside
    pid_t worker = 0;
    std::string kept;
    bool rebound = false;
    blackbox::RunResult beside;
    opt.on_start = [&](pid_t pid) {
        worker = worker_in(file.path());
        if (worker <= 0) {
            ::kill(pid, SIGKILL);
            return;
        }
        kept = device_files_of(worker);
        ::kill(pid, SIGKILL);
        rebound = eventually([&] { return bus.driver_now() == "usbhid"; });
        beside = run_beside(bus);
        ::kill(worker, SIGKILL);
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);
    ASSERT_GT(worker, 0) << "no worker was made\n" << blackbox::describe(r);
    EXPECT_EQ(kept, "") << "the worker kept the exchange's files";
    EXPECT_TRUE(rebound) << "no driver while the worker lived\n" << blackbox::describe(bus.trace());
    expect_had_its_turn(beside);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(bus.driver_now(), "usbhid");
}

// A program that re-executes itself from another thread while an exchange
// has interface 0 claimed: the exchange's thread is gone with the old
// image, and so is every file it had open, the claim with libusb's. The
// process lives on as another program, which will never give the
// interface back: the watcher has the driver bound again meanwhile, and
// lets the turn go, so that another run has the reader. (The new program
// closes what it was started with: umockdev's connection for the node has
// no close-on-exec, as libusb's file of a real node has.)
TEST(ExecedCaller, GetsTheDriverBackWhileTheNewProgramRuns)
{
    model::UmockdevBus bus(model::scenario("endless"));
    const blackbox::TempFile file("");
    blackbox::RunOptions opt;
    opt.program = blackbox::LIBRARY_CALLER;
    opt.args = send_rev_all({"--exec-worker", file.path()});
    opt.watcher_acts = true;
    opt.openers = 2;  // the watcher, and the run beside
    pid_t idle = 0;
    std::string kept;
    bool rebound = false;
    blackbox::RunResult beside;
    opt.on_start = [&](pid_t pid) {
        idle = worker_in(file.path());
        if (idle != pid) {
            ::kill(pid, SIGKILL);
            return;
        }
        kept = device_files_of(pid);
        rebound = eventually([&] { return bus.driver_now() == "usbhid"; });
        beside = run_beside(bus);
        ::kill(pid, SIGKILL);
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);
    ASSERT_GT(idle, 0) << "the program was not replaced\n" << blackbox::describe(r);
    EXPECT_EQ(kept, "") << "the new program kept the exchange's files";
    EXPECT_TRUE(rebound) << "no driver while the new program ran\n" << blackbox::describe(bus.trace());
    expect_had_its_turn(beside);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(bus.driver_now(), "usbhid");
}

// What no fork handler reaches: a worker made with a raw clone keeps the
// caller's usbfs file, and with it the claim, after the caller is killed.
// The watcher waits for as long as it lives, past the moment it used to
// give up at, and has the driver bound again once it is gone.
TEST(ClonedWorker, TheWatcherWaitsForItsClaimToGo)
{
    model::UmockdevBus bus(model::scenario("endless"));
    const blackbox::TempFile file("");
    blackbox::RunOptions opt = caller_with_worker("--clone-worker", file.path());
    pid_t worker = 0;
    std::string during;
    opt.on_start = [&](pid_t pid) {
        worker = worker_in(file.path());
        ::kill(pid, SIGKILL);
        if (worker <= 0)
            return;
        // Well past the 2 s a claim used to be waited for.
        std::this_thread::sleep_for(std::chrono::seconds(4));
        during = bus.driver_now();
        ::kill(worker, SIGKILL);
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);
    ASSERT_GT(worker, 0) << "no worker was made\n" << blackbox::describe(r);
    EXPECT_NE(during, "usbhid") << "the worker's copy of the claim did not hold the interface";
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_TRUE(eventually([&] { return bus.driver_now() == "usbhid"; })) << blackbox::describe(bus.trace());
    EXPECT_EQ(r.left_behind, 2);
}

// A caller that is a child subreaper is the one that sees the watcher: the
// orphan comes to it, one child it never made for each exchange over usbfs,
// which ends with status 0 once the exchange is over. Through hidraw there
// is none.
TEST(SubreaperCaller, GetsEachWatcherAsAChildOfItsOwn)
{
    struct Row {
        std::vector<std::string> args;
        const char *err;
    };
    for (const Row &row : {Row{send_rev_all({"--subreaper"}), "result 0\nchildren 1 status 0\n"},
                           Row{send_rev_all({"--subreaper", "--twice"}), "result 0\nresult 0\nchildren 2 status 0\n"},
                           Row{send_rev_all({"--subreaper", "--hidraw"}), "result 0\nchildren 0 status 0\n"}}) {
        model::UmockdevBus bus(model::scenario("reply"));
        blackbox::RunOptions opt;
        opt.program = blackbox::LIBRARY_CALLER;
        opt.args = row.args;
        opt.openers = 2;
        const blackbox::RunResult r = blackbox::run(bus, opt);
        EXPECT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
        EXPECT_EQ(r.err, row.err);
        // The caller reaped them: nothing was left to the test.
        EXPECT_EQ(r.left_behind, 0);
        EXPECT_EQ(bus.driver_now(), "usbhid");
    }
}

// ---- Nothing to do ---------------------------------------------------------------

struct QuietCase {
    const char *name;
    const char *scenario;
    std::vector<std::string> args;
    int left_behind;
};

void PrintTo(const QuietCase &c, std::ostream *os) { *os << c.name; }

// run() already fails any row in which another process opens a node; here
// the watcher is seen to exist at all, and to end on its own.
// A watcher starts only when interface 0 is about to be taken.
const QuietCase quiet_cases[] = {
    {"exchange", "reply", {"-creview_all"}, 1},
    {"exchange_with_no_device", "none", {"-creview_all"}, 0},
    {"listing", "reply", {}, 0},
    // Through the hidraw node nothing is taken from the driver.
    {"hidraw_exchange", "reply", {"--hidraw", "-creview_all"}, 0},
    {"refused_arguments", "reply", {"-x"}, 0},
};

class Quiet : public ::testing::TestWithParam<QuietCase> {};

TEST_P(Quiet, WatcherEndsWithoutTouchingTheDevice)
{
    const QuietCase &c = GetParam();
    model::UmockdevBus bus(model::scenario(c.scenario));
    const blackbox::RunResult r = blackbox::run_args(bus, c.args);
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.left_behind, c.left_behind);
    if (bus.devices() > 0) {
        EXPECT_LE(bus.trace().clients().size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Quiet, ::testing::ValuesIn(quiet_cases), blackbox::RowName());

// ---- The watcher process itself ---------------------------------------------------

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> out;
    DIR *d = ::opendir("/proc");
    if (d == nullptr)
        return out;
    while (const dirent *e = ::readdir(d)) {
        const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
        if (p <= 0)
            continue;
        const std::string stat = slurp("/proc/" + std::to_string(p) + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            out.push_back(p);
    }
    ::closedir(d);
    return out;
}

// The children of this process but the tool: the test is the subreaper of
// what the tool leaves behind.
std::vector<pid_t> others_than(pid_t tool)
{
    std::vector<pid_t> out = children_of(::getpid());
    out.erase(std::remove(out.begin(), out.end(), tool), out.end());
    return out;
}

// Field n (from 1) of /proc/PID/stat.
long stat_field(pid_t pid, int n)
{
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= n && in >> field; ++i) {
    }
    return std::atol(field.c_str());
}

std::vector<std::string> fd_targets(pid_t pid)
{
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (const dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::array<char, 512> buf{};
        const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), buf.data(), buf.size() - 1);
        std::string target = n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : "?";
        if (target.compare(0, 7, "socket:") == 0)
            target = "socket";
        // Beyond the standard three, which number holds what does not matter.
        const bool standard = std::strlen(e->d_name) == 1 && e->d_name[0] <= '2';
        out.push_back(standard ? std::string(e->d_name) + " " + target : target);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// The process a watch runs in, as /proc shows it.
struct Look {
    std::vector<std::string> fds;
    std::string exe, cwd, cmdline, status, environ;
    long sid = 0, pgrp = 0;
};

std::string link_target(const std::string &path)
{
    std::array<char, 512> buf{};
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : "?";
}

Look look_at(pid_t p)
{
    const std::string proc = "/proc/" + std::to_string(p);
    Look l;
    l.fds = fd_targets(p);
    l.exe = link_target(proc + "/exe");
    l.cwd = link_target(proc + "/cwd");
    l.cmdline = slurp(proc + "/cmdline");
    l.status = slurp(proc + "/status");
    l.environ = slurp(proc + "/environ");
    l.sid = stat_field(p, 6);
    l.pgrp = stat_field(p, 5);
    return l;
}

struct HoldsCase {
    const char *name;
    const char *program;  // "" for the tool
    std::vector<std::string> args;
    std::string exe;  // the watcher's
};

void PrintTo(const HoldsCase &c, std::ostream *os) { *os << c.name; }

// The tool's watcher and the library's are the same program of their own;
// the library's is started from a second thread here.
const HoldsCase holds_cases[] = {
    {"tool", "", {"-h02 52 1f 03 4c", "-dvid_0acd"}, QUODLIN_WATCH_BINARY},
    {"library_caller", QUODLIN_LIBRARY_CALLER, send_rev_all({"--thread"}), QUODLIN_WATCH_BINARY},
};

class HoldsNothing : public ::testing::TestWithParam<HoldsCase> {};

// While its caller waits on a GET_REPORT that never comes: the watcher
// keeps only its socket, the caller's pidfd and the reader's sysfs
// directory that came with the note (never the caller's usbfs file), has
// stdin, stdout and stderr on /dev/null, works in /, lives in a session of
// its own, ignores the stop signals, keeps none of the command and has the
// caller's environment as it was. Then the caller is killed, and the
// watcher does its work.
TEST_P(HoldsNothing, OfItsCaller)
{
    const HoldsCase &c = GetParam();
    model::UmockdevBus bus(with_faults("reply", {{Op::Read, 0, FaultKind::Never, 0}}));
    blackbox::RunOptions opt;
    opt.program = c.program;
    opt.args = c.args;
    opt.watcher_acts = true;
    std::size_t watchers = 0;
    Look watcher, caller;
    opt.on_start = [&](pid_t pid) {
        eventually([&] { return bus.trace().first(EventKind::Control, model::HID_GET_REPORT) != nullptr; });
        const std::vector<pid_t> others = others_than(pid);
        watchers = others.size();
        if (watchers == 1) {
            watcher = look_at(others[0]);
            caller = look_at(pid);
            // A stop signal of its own changes nothing.
            ::kill(others[0], SIGTERM);
            ::kill(others[0], SIGINT);
            ::kill(others[0], SIGHUP);
        }
        ::kill(pid, SIGKILL);
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);

    ASSERT_EQ(watchers, 1u) << "expected one watcher while its caller runs";
    EXPECT_EQ(watcher.fds, (std::vector<std::string>{bus.root_dir() + SYSFS_DIR, "0 /dev/null", "1 /dev/null",
                                                     "2 /dev/null", "anon_inode:[pidfd]", "socket"}));
    EXPECT_EQ(watcher.cwd, "/");
    EXPECT_NE(watcher.sid, caller.sid);
    EXPECT_NE(watcher.pgrp, caller.pgrp);
    // SigIgn: SIGHUP (1), SIGINT (2), SIGTERM (15) among those ignored.
    const std::size_t at = watcher.status.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos);
    const unsigned long ignored = std::stoul(watcher.status.substr(at + 8, 16), nullptr, 16);
    for (int sig : {SIGHUP, SIGINT, SIGTERM})
        EXPECT_NE(ignored & (1UL << (sig - 1)), 0u) << "signal " << sig << " is not ignored";
    // The name stays, for ps and pkill; the arguments are gone.
    EXPECT_EQ(watcher.exe, c.exe);
    EXPECT_EQ(watcher.cmdline.compare(0, c.exe.size() + 1, c.exe + '\0'), 0);
    EXPECT_EQ(watcher.cmdline.find_first_not_of('\0', c.exe.size()), std::string::npos) << watcher.cmdline;
    EXPECT_EQ(watcher.environ, caller.environ);

    EXPECT_EQ(r.signal, SIGKILL);
    expect_handed_back_by_watcher(bus, r);
}

INSTANTIATE_TEST_SUITE_P(Of, HoldsNothing, ::testing::ValuesIn(holds_cases), blackbox::RowName());

// The kernel gives a freed address to the next device: with the program
// stopped while it holds the reader (in the pause, when it has no request
// out for the testbed to answer), the reader is unplugged and another
// plugged in at the same bus and address; then the program is killed. Its
// watcher finds a device that is not the one it was told of, and leaves it
// alone: the new reader sees nothing at all, its driver stays bound.
TEST(Watcher, LeavesAnotherDeviceAtTheSameAddressAlone)
{
    for (const std::string &program : {std::string(), std::string(blackbox::LIBRARY_CALLER)}) {
        SCOPED_TRACE(program.empty() ? "the tool" : "a library caller");
        model::UmockdevBus bus(model::scenario("reply"));
        blackbox::RunOptions opt;
        opt.program = program;
        opt.args = program.empty() ? std::vector<std::string>{"-creview_all"} : send_rev_all();
        opt.watcher_acts = true;
        bool paused = false;
        std::size_t other = 0;
        opt.on_start = [&](pid_t pid) {
            paused = eventually([&] { return bus.trace().count(model::HID_SET_REPORT) >= 1; });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ::kill(pid, SIGSTOP);
            model::Device d;
            d.serial = "another";
            other = bus.replug(0, d);
            ::kill(pid, SIGKILL);
        };
        const blackbox::RunResult r = blackbox::run(bus, opt);

        ASSERT_TRUE(paused);
        ASSERT_EQ(other, 1u);
        EXPECT_EQ(r.signal, SIGKILL);
        EXPECT_EQ(r.left_behind, 1);
        const model::Trace t = bus.trace(other);
        EXPECT_TRUE(t.events.empty()) << blackbox::describe(t);
        EXPECT_EQ(bus.driver_now(other), "usbhid");
        // The reader that was taken heard only from the program.
        EXPECT_EQ(bus.trace(0).clients(), (std::vector<int>{TOOL})) << blackbox::describe(bus.trace(0));
    }
}

// The node cannot be opened when the watcher needs it (here: replaced by a
// directory under the dying tool; a missing one would send umockdev's
// preload to the host's own /dev): it ends all the same, and the interface
// is where it would be without it, claim dropped and no driver.
TEST(Watcher, NodeItCannotOpenLeavesThingsAsWithoutIt)
{
    const model::Scenario s = with_faults("reply", {{Op::Read, 0, FaultKind::Never, 0}});
    model::UmockdevBus bus(s);
    blackbox::RunOptions opt;
    opt.args = {"-creview_all"};
    opt.watcher_acts = true;  // it opens, or tries to
    bool reading = false;
    int unlinked = -1;
    opt.on_start = [&](pid_t pid) {
        reading = eventually([&] { return bus.trace().first(EventKind::Control, model::HID_GET_REPORT) != nullptr; });
        std::array<char, 64> node{};
        std::snprintf(node.data(), node.size(), "/dev/bus/usb/%03d/%03d", s.devices[0].bus, s.devices[0].address);
        const std::string path = bus.root_dir() + node.data();
        unlinked = ::unlink(path.c_str()) == 0 ? ::mkdir(path.c_str(), 0755) : -1;
        ::kill(pid, SIGKILL);
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);
    const model::Trace t = bus.trace();

    ASSERT_TRUE(reading);
    ASSERT_EQ(unlinked, 0);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.left_behind, 1);
    // umockdev's preload connects to the node's server even for an open
    // that fails; nothing may come of it.
    for (const model::Event &e : t.events)
        EXPECT_TRUE(e.client == TOOL || e.kind == EventKind::Open || e.kind == EventKind::Close)
            << blackbox::describe(t);
    EXPECT_EQ(t.interface_events(), (std::vector<std::string>{"getdriver", "getdriver", "disconnect", "claim"}));
    EXPECT_NE(t.last(EventKind::Dropped), nullptr) << blackbox::describe(t);
    EXPECT_EQ(bus.driver_now(), "");
}

// ---- An installed tool -------------------------------------------------------------

// tests/install runs these against a tool as an install laid it out, named
// by QUODLIN_INSTALLED_TOOL, with QUODLIN_INSTALLED_WATCH the watcher it
// must find there, or empty for an install whose watcher is gone; skipped
// otherwise. The tool must find the watcher from where it is itself, as the
// environment names none.
struct Installed {
    std::string tool;
    std::string watch;
    bool given = false;
};

Installed installed()
{
    const char *tool = std::getenv("QUODLIN_INSTALLED_TOOL");
    const char *watch = std::getenv("QUODLIN_INSTALLED_WATCH");
    if (tool == nullptr || *tool == '\0' || watch == nullptr)
        return {};
    return {tool, watch, true};
}

// Killed with SIGKILL in the pause: the watcher it started is the one the
// install put beside its library, and it gives the interface back.
TEST(InstalledTool, KilledMidExchangeItsOwnWatcherGivesTheInterfaceBack)
{
    const Installed i = installed();
    if (!i.given || i.watch.empty())
        GTEST_SKIP() << "for tests/install: QUODLIN_INSTALLED_TOOL and QUODLIN_INSTALLED_WATCH";
    model::UmockdevBus bus(model::scenario("reply"));
    blackbox::RunOptions opt;
    opt.program = i.tool;
    opt.args = {"-creview_all"};
    opt.watcher_acts = true;
    bool reached = false;
    std::vector<std::string> watchers;
    opt.on_start = [&](pid_t pid) {
        reached = eventually([&] { return bus.trace().count(model::HID_SET_REPORT) >= 1; });
        // The tool does not wait for its watcher's exec: on a busy machine
        // the watcher may still be the tool's copy at the first SET_REPORT.
        const std::string tool_exe = look_at(pid).exe;
        eventually([&] {
            const std::vector<pid_t> others = others_than(pid);
            return std::none_of(others.begin(), others.end(), [&](pid_t w) { return look_at(w).exe == tool_exe; });
        });
        for (const pid_t w : others_than(pid))
            watchers.push_back(look_at(w).exe);
        ::kill(pid, SIGKILL);
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);

    ASSERT_TRUE(reached) << blackbox::describe(r);
    EXPECT_EQ(watchers, std::vector<std::string>{i.watch});
    EXPECT_EQ(r.signal, SIGKILL) << blackbox::describe(r);
    EXPECT_EQ(r.err, "");
    expect_handed_back_by_watcher(bus, r);
}

// An install whose watcher is gone: the exchange runs without one, and
// stderr says nothing of it.
TEST(InstalledTool, WithoutItsWatcherRunsAsItWouldWithOne)
{
    const Installed i = installed();
    if (!i.given || !i.watch.empty())
        GTEST_SKIP() << "for tests/install: QUODLIN_INSTALLED_TOOL, and QUODLIN_INSTALLED_WATCH empty";
    expect_watched_and_nothing_left({"installed_without_its_watcher", {"-creview_all"}, {}, "", false}, i.tool);
}

}  // namespace
