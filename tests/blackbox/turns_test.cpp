// SPDX-License-Identifier: MIT
// Runs that meet at one reader take turns: whichever path each takes, the
// reader sees one whole exchange after another, a run that cannot get its
// turn in time gives up having taken nothing, and runs at two readers do
// not wait for each other.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "cases.h"

namespace {

using blackbox::is_feature_transfer;
using blackbox::Path;
using blackbox::whole_exchanges;
using model::EventKind;
using model::Fault;
using model::FaultKind;
using model::Op;

constexpr int BUSY = -6;  // LIBUSB_ERROR_BUSY
const std::string BUSY_3_9 = "Device busy: vid_0acd:pid_0520:bus_3:device_9\n";
// How long a run waits for its turn before it gives up.
constexpr auto TURN_BOUND = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;

std::string reply_of(const model::Scenario &s, std::size_t device = 0)
{
    std::string out;
    for (const model::Report &r : s.devices.at(device).replies)
        out += blackbox::report_line(r.bytes);
    return out;
}

// When each run had the reader: over usbfs from a file's first driver query
// to its last CONNECT; through hidraw, whose files the trace does not tell
// apart and whose closes it learns late, from an exchange's first SET_REPORT
// to its end-of-reply report.
struct Span {
    std::int64_t from = 0;
    std::int64_t to = 0;
};

std::vector<Span> turns(const model::Trace &t)
{
    std::vector<Span> out;
    for (const int c : t.clients()) {
        const model::Trace mine = t.of_client(c);
        const model::Event *query = mine.first(EventKind::GetDriver);
        const model::Event *claim = mine.first(EventKind::Claim);
        const model::Event *back = mine.last(EventKind::Connect);
        if (query != nullptr && claim != nullptr && back != nullptr)
            out.push_back({query->t_ns, back->t_ns});
    }
    bool open = false;
    const model::Event *first_set = nullptr;
    for (const model::Event &e : t.events) {
        if (e.kind == EventKind::HidrawOpen) {
            EXPECT_FALSE(open) << "the hidraw node opened twice at once\n" << blackbox::describe(t);
            open = true;
        } else if (e.kind == EventKind::HidrawClose) {
            open = false;
        } else if (is_feature_transfer(e) && e.client == 0) {
            if (first_set == nullptr && e.setup.bRequest == model::HID_SET_REPORT)
                first_set = &e;
            if (first_set != nullptr && e.data == model::end_of_reply().bytes) {
                out.push_back({first_set->t_ns, e.t_ns});
                first_set = nullptr;
            }
        }
    }
    std::sort(out.begin(), out.end(), [](const Span &a, const Span &b) { return a.from < b.from; });
    return out;
}

void expect_one_after_another(const std::vector<Span> &spans, const model::Trace &t)
{
    for (std::size_t i = 1; i < spans.size(); ++i)
        EXPECT_GT(spans[i].from, spans[i - 1].to) << "turn " << i << " began before the one before it ended\n"
                                                  << blackbox::describe(t);
}

// Nothing of the reader's was touched through this file: it was opened
// and closed, and that is all.
void expect_nothing_taken(const model::Trace &t, int client)
{
    for (const model::Event &e : t.of_client(client).events)
        EXPECT_TRUE(e.kind == EventKind::Open || e.kind == EventKind::Close)
            << "the waiting run took something\n" << blackbox::describe(t);
}

blackbox::RunOptions send_on(Path p, std::vector<std::string> args = {"-creview_all"})
{
    blackbox::RunOptions o;
    o.args = blackbox::on_path(p, std::move(args));
    return o;
}

// ---- Runs at one reader ------------------------------------------------------

struct MeetCase {
    const char *name;
    std::vector<Path> paths;  // one run for each, all started together
};

void PrintTo(const MeetCase &c, std::ostream *os) { *os << c.name; }

const MeetCase meet_cases[] = {
    {"two_over_usbfs", {Path::Usbfs, Path::Usbfs}},
    {"two_through_hidraw", {Path::Hidraw, Path::Hidraw}},
    {"three_and_three", {Path::Usbfs, Path::Hidraw, Path::Usbfs, Path::Hidraw, Path::Usbfs, Path::Hidraw}},
};

class AtOneReader : public ::testing::TestWithParam<MeetCase> {};

TEST_P(AtOneReader, EachRunGetsItsWholeReplyInTurn)
{
    const MeetCase &c = GetParam();
    const model::Scenario s = model::scenario("reply");
    model::UmockdevBus bus(s);
    std::vector<blackbox::RunOptions> opts;
    for (const Path p : c.paths)
        opts.push_back(send_on(p));
    const blackbox::Together all = blackbox::run_together(bus, opts);

    for (std::size_t i = 0; i < all.runs.size(); ++i) {
        const blackbox::RunResult &r = all.runs[i];
        EXPECT_TRUE(r.exited && r.status == 0) << "run " << i << " (" << blackbox::path_name(c.paths[i]) << "): "
                                               << blackbox::describe(r) << "\n"
                                               << blackbox::describe(bus.trace());
        EXPECT_EQ(r.out, reply_of(s)) << "run " << i;
        EXPECT_EQ(r.err, "") << "run " << i;
    }
    const model::Trace t = bus.trace();
    EXPECT_EQ(whole_exchanges(t), c.paths.size()) << blackbox::describe(t);
    const std::vector<Span> spans = turns(t);
    EXPECT_EQ(spans.size(), c.paths.size()) << blackbox::describe(t);
    expect_one_after_another(spans, t);
    EXPECT_EQ(bus.driver_now(), "usbhid");
}

INSTANTIATE_TEST_SUITE_P(Meet, AtOneReader, ::testing::ValuesIn(meet_cases), blackbox::RowName());

// ---- Runs at two readers -------------------------------------------------------

class AtTwoReaders : public ::testing::TestWithParam<Path> {};

TEST_P(AtTwoReaders, NeitherWaitsForTheOther)
{
    const Path p = GetParam();
    model::Scenario s = model::scenario("three_same");
    const model::Scenario reply = model::scenario("reply");
    for (model::Device &d : s.devices)
        d.replies = reply.devices[0].replies;
    model::UmockdevBus bus(s);
    const std::vector<blackbox::RunOptions> opts = {send_on(p, {"-dbus_2:device_7", "-creview_all"}),
                                                    send_on(p, {"-dbus_1:device_4", "-creview_all"})};
    const blackbox::Together all = blackbox::run_together(bus, opts);
    for (const blackbox::RunResult &r : all.runs) {
        EXPECT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
        EXPECT_EQ(r.out, reply_of(s));
    }
    const std::vector<Span> a = turns(bus.trace(0));
    const std::vector<Span> b = turns(bus.trace(1));
    ASSERT_EQ(a.size(), 1u) << blackbox::describe(bus.trace(0));
    ASSERT_EQ(b.size(), 1u) << blackbox::describe(bus.trace(1));
    // Each exchange holds its reader for its half-second pause at least, so
    // two that ran side by side overlap.
    EXPECT_LT(b[0].from, a[0].to) << "the second reader waited for the first";
    EXPECT_LT(a[0].from, b[0].to) << "the first reader waited for the second";
    EXPECT_TRUE(bus.trace(2).events.empty());
}

INSTANTIATE_TEST_SUITE_P(Meet, AtTwoReaders, ::testing::Values(Path::Usbfs, Path::Hidraw),
                         [](const ::testing::TestParamInfo<Path> &i) { return blackbox::path_name(i.param); });

// ---- A run killed while it has its turn ------------------------------------------

class KilledInTurn : public ::testing::TestWithParam<Path> {};

// The tool holding interface 0 is killed with a GET_REPORT unanswered; the
// run waiting behind it gets its turn only once the watcher has had the
// driver bind again.
TEST_P(KilledInTurn, TheNextRunStartsAfterTheWatchersConnect)
{
    const Path next = GetParam();
    const model::Scenario s = model::with_fault(model::scenario("reply"), {Op::Read, 1, FaultKind::Never, 0});
    model::UmockdevBus bus(s);
    pid_t first = -1;
    std::vector<blackbox::RunOptions> opts = {send_on(Path::Usbfs), send_on(next)};
    opts[0].watcher_acts = true;
    opts[0].on_start = [&first](pid_t pid) { first = pid; };
    opts[1].before_start = [&bus] {
        ASSERT_TRUE(blackbox::eventually([&bus] { return bus.trace().transfers(model::Request::GetReport).size() >= 2; }));
    };
    opts[1].on_start = [&first](pid_t) {
        // Long enough for the second run to be waiting for its turn.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(first, SIGKILL);
    };
    const blackbox::Together all = blackbox::run_together(bus, opts);

    EXPECT_EQ(all.runs[0].signal, SIGKILL) << blackbox::describe(all.runs[0]);
    EXPECT_TRUE(all.runs[1].exited && all.runs[1].status == 0) << blackbox::describe(all.runs[1]);
    EXPECT_EQ(all.runs[1].out, reply_of(s));
    EXPECT_EQ(all.runs[1].err, "");

    const model::Trace t = bus.trace();
    // The watcher's is the file that makes a CONNECT without a claim.
    std::int64_t connected = -1;
    for (const int c : t.clients()) {
        const model::Trace mine = t.of_client(c);
        if (mine.first(EventKind::Claim) != nullptr)
            continue;
        for (const model::Event &e : mine.events)
            if (e.kind == EventKind::Connect && e.result >= 0 && connected < 0)
                connected = e.t_ns;
    }
    ASSERT_GE(connected, 0) << "no CONNECT by the watcher\n" << blackbox::describe(t);
    const model::Event *next_start = nullptr;
    for (const model::Event &e : t.events) {
        const bool second_run = next == Path::Hidraw ? e.kind == EventKind::HidrawOpen
                                                     : e.kind == EventKind::GetDriver && e.client != 1 &&
                                                           t.of_client(e.client).first(EventKind::Claim) != nullptr;
        if (second_run) {
            next_start = &e;
            break;
        }
    }
    ASSERT_NE(next_start, nullptr) << blackbox::describe(t);
    EXPECT_GT(next_start->t_ns, connected) << "the next run began before the reader was handed back\n"
                                                 << blackbox::describe(t);
    EXPECT_EQ(bus.driver_now(), "usbhid");
}

INSTANTIATE_TEST_SUITE_P(Meet, KilledInTurn, ::testing::Values(Path::Usbfs, Path::Hidraw),
                         [](const ::testing::TestParamInfo<Path> &i) { return blackbox::path_name(i.param); });

// The run lets its turn go only after the re-attach, and tells its
// watcher "back" just after. Killed between the two, the reader may already
// be the next run's: the watcher then leaves it alone, and the next run,
// caught between its detach and its claim, goes on undisturbed.
TEST(KilledInTurn, JustAfterLettingTheTurnGoLeavesTheNextRunAlone)
{
    const model::Scenario s = model::with_fault(model::scenario("reply"), {Op::Claim, 1, FaultKind::Hold, 0});
    model::UmockdevBus bus(s);
    pid_t first = -1;
    bool stopped = false;
    bool held = false;
    std::vector<blackbox::RunOptions> opts = {send_on(Path::Usbfs), send_on(Path::Usbfs)};
    opts[0].interpose_fail = "unlock";  // stops itself just after letting the turn go
    opts[0].watcher_acts = true;
    opts[0].on_start = [&first](pid_t pid) { first = pid; };
    opts[1].before_start = [&] {
        stopped = blackbox::eventually([&] {
            siginfo_t info{};
            return ::waitid(P_PID, static_cast<id_t>(first), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == first;
        });
    };
    opts[1].on_start = [&](pid_t) {
        held = bus.wait_for_hold(std::chrono::seconds(20));
        ::kill(first, SIGKILL);
        // Time for a watcher that would act to have done so.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        bus.let_go();
    };
    const blackbox::Together all = blackbox::run_together(bus, opts);

    ASSERT_TRUE(stopped);
    ASSERT_TRUE(held);
    EXPECT_EQ(all.runs[0].signal, SIGKILL) << blackbox::describe(all.runs[0]);
    EXPECT_EQ(all.runs[0].out, reply_of(s));
    EXPECT_TRUE(all.runs[1].exited && all.runs[1].status == 0) << blackbox::describe(all.runs[1]);
    EXPECT_EQ(all.runs[1].out, reply_of(s));
    EXPECT_EQ(all.runs[1].err, "");
    const model::Trace t = bus.trace();
    EXPECT_EQ(t.clients(), (std::vector<int>{1, 2})) << "the watcher touched the next run's reader\n"
                                                     << blackbox::describe(t);
    EXPECT_EQ(bus.driver_now(), "usbhid");
}

// ---- A run that cannot get its turn ------------------------------------------------

// The first run is held at its first GET_REPORT for as long as the second
// runs; the second gives up.
struct Blocked {
    model::Scenario s = model::with_fault(model::scenario("reply"), {Op::Read, 0, FaultKind::Hold, 0});
    model::UmockdevBus bus{s};
    Clock::time_point second_started{};
    Clock::time_point second_ended{};

    std::vector<blackbox::RunOptions> runs(Path second)
    {
        std::vector<blackbox::RunOptions> opts = {send_on(Path::Usbfs), send_on(second)};
        opts[1].before_start = [this] { ASSERT_TRUE(bus.wait_for_hold(std::chrono::seconds(20))); };
        opts[1].on_start = [this](pid_t) { second_started = Clock::now(); };
        opts[1].on_end = [this](const blackbox::RunResult &) {
            second_ended = Clock::now();
            bus.let_go();
        };
        return opts;
    }

    void expect_first_whole(const blackbox::RunResult &r)
    {
        EXPECT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
        EXPECT_EQ(r.out, reply_of(s));
        EXPECT_EQ(bus.driver_now(), "usbhid");
    }

    // Only the first run's file, and perhaps the second's opened and
    // closed, came near the reader; the hidraw node was never opened.
    void expect_second_took_nothing()
    {
        const model::Trace t = bus.trace();
        for (const int c : t.clients())
            if (c != 1)
                expect_nothing_taken(t, c);
        EXPECT_EQ(t.first(EventKind::HidrawOpen), nullptr) << blackbox::describe(t);
        EXPECT_EQ(whole_exchanges(t), 1u);
    }
};

class PastTheBound : public ::testing::TestWithParam<Path> {};

TEST_P(PastTheBound, BusyHavingTakenNothing)
{
    Blocked b;
    const blackbox::Together all = blackbox::run_together(b.bus, b.runs(GetParam()));
    const blackbox::RunResult &r = all.runs[1];
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, blackbox::status_of(BUSY));
    EXPECT_EQ(r.err, BUSY_3_9);
    EXPECT_EQ(r.out, "");
    EXPECT_GE(b.second_ended - b.second_started, TURN_BOUND);
    b.expect_second_took_nothing();
    b.expect_first_whole(all.runs[0]);
}

INSTANTIATE_TEST_SUITE_P(Meet, PastTheBound, ::testing::Values(Path::Usbfs, Path::Hidraw),
                         [](const ::testing::TestParamInfo<Path> &i) { return blackbox::path_name(i.param); });

struct StopCase {
    const char *name;
    Path path;
    int signal;
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

const StopCase stop_cases[] = {
    {"sigint_over_usbfs", Path::Usbfs, SIGINT},
    {"sigterm_through_hidraw", Path::Hidraw, SIGTERM},
    {"sighup_over_usbfs", Path::Usbfs, SIGHUP},
};

class StoppedWhileWaiting : public ::testing::TestWithParam<StopCase> {};

TEST_P(StoppedWhileWaiting, EndsByTheSignalHavingTakenNothing)
{
    const StopCase &c = GetParam();
    Blocked b;
    std::vector<blackbox::RunOptions> opts = b.runs(c.path);
    opts[1].on_start = [&c](pid_t pid) {
        // Well into its wait, and well before its end.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ::kill(pid, c.signal);
    };
    const blackbox::Together all = blackbox::run_together(b.bus, opts);
    const blackbox::RunResult &r = all.runs[1];
    EXPECT_FALSE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    b.expect_second_took_nothing();
    b.expect_first_whole(all.runs[0]);
}

INSTANTIATE_TEST_SUITE_P(Meet, StoppedWhileWaiting, ::testing::ValuesIn(stop_cases), blackbox::RowName());

// ---- A copy of the caller's files that outlives the call ---------------------------

// A library caller whose process is copied while it has its turn (a raw
// clone that runs no fork handler, made by the interposer right after the
// flock is had) and that then leaves the hidraw path early. The copy lives
// on with the turn's file; a close alone would leave the lock to it, and
// the caller's next call would wait out the bound and be busy.
struct EarlyCase {
    const char *name;
    model::Scenario scenario;
    std::string err;  // of each call
    int result;
    bool as_nobody = false;
};

void PrintTo(const EarlyCase &c, std::ostream *os) { *os << c.name; }

const EarlyCase early_cases[] = {
    {"no_hidraw_node", model::scenario("unbound"), "No hidraw node for vid_0acd:pid_0520:bus_3:device_9\n", -4},
    {"node_cannot_be_opened",
     model::with_fault(model::scenario("one"), {Op::HidrawOpen, -1, FaultKind::Error, ENOENT}),
     "Cannot open /dev/hidraw0: No such file or directory\n", -4, true},
};

class LeftEarly : public ::testing::TestWithParam<EarlyCase> {};

TEST_P(LeftEarly, TheTurnIsLetGoForACopyToo)
{
    const EarlyCase &c = GetParam();
    model::UmockdevBus bus(c.scenario);
    blackbox::RunOptions o;
    o.program = blackbox::LIBRARY_CALLER;
    o.args = {"send", "--hidraw", "--twice"};
    o.interpose_fail = "fork_in_turn";
    o.as_nobody = c.as_nobody;
    o.openers = 2;  // the copy is left behind, until the caller ends
    const blackbox::RunResult r = blackbox::run(bus, o);
    EXPECT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
    const std::string each = c.err + "result " + std::to_string(c.result) + "\n";
    EXPECT_EQ(r.err, each + each);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.left_behind, 1) << "the copy was never made";
}

INSTANTIATE_TEST_SUITE_P(Hidraw, LeftEarly, ::testing::ValuesIn(early_cases), blackbox::RowName());

// ---- A reader replugged while a run waits for its turn -----------------------------

// Whether process pid has the sysfs directory that ends in /PORT open: a
// run holds it from before it waits for its turn.
bool holds_directory(pid_t pid, const std::string &port)
{
    for (int fd = 0; fd < 256; ++fd) {
        const std::string target = blackbox::fd_target(pid, fd);
        if (target.size() > port.size() && target.compare(target.size() - port.size() - 1, std::string::npos,
                                                          "/" + port) == 0)
            return true;
    }
    return false;
}

// The first run holds the reader, at its first GET_REPORT; the second waits
// for its turn at the reader's directory. Then the reader is unplugged and
// another plugged in at the same bus, address and port, and the first run
// goes on to its end. The turn the second gets is the old directory's: the
// reader it waited for has gone, and the new one, whose directory is
// another and whose turn another run may have, is left alone.
class ReplugWhileWaiting : public ::testing::TestWithParam<Path> {};

TEST_P(ReplugWhileWaiting, TheOldTurnIsNotTheNewReaders)
{
    const model::Scenario s = model::with_fault(model::scenario("reply"), {Op::Read, 0, FaultKind::Hold, 0});
    model::UmockdevBus bus(s);
    const std::string port = bus.port_path(0);
    std::vector<blackbox::RunOptions> opts = {send_on(Path::Usbfs), send_on(GetParam())};
    opts[0].watcher_acts = true;  // its reader is gone under it
    bool held = false;
    bool waiting = false;
    std::size_t other = 0;
    opts[1].before_start = [&] { held = bus.wait_for_hold(std::chrono::seconds(20)); };
    opts[1].on_start = [&](pid_t pid) {
        waiting = blackbox::eventually([&] { return holds_directory(pid, port); });
        // Well into its wait for the turn.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        model::Device d = model::scenario("reply").devices[0];
        d.serial = "another";
        other = bus.replug(0, d);
        bus.let_go();
    };
    const blackbox::Together all = blackbox::run_together(bus, opts);
    ASSERT_TRUE(held);
    ASSERT_TRUE(waiting) << "the second run never opened the reader's directory";
    ASSERT_EQ(other, 1u);
    const blackbox::RunResult &r = all.runs[1];
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, 252) << blackbox::describe(r);
    EXPECT_EQ(r.err, "Device not found: vid_0acd:pid_0520\n");
    EXPECT_EQ(r.out, "");
    const model::Trace t = bus.trace(other);
    EXPECT_EQ(t.set_reports(), std::vector<model::Bytes>{}) << blackbox::describe(t);
    EXPECT_EQ(t.first(EventKind::HidrawOpen), nullptr) << blackbox::describe(t);
    EXPECT_EQ(t.first(EventKind::Open), nullptr) << blackbox::describe(t);
    EXPECT_EQ(bus.driver_now(other), "usbhid");
}

INSTANTIATE_TEST_SUITE_P(Meet, ReplugWhileWaiting, ::testing::Values(Path::Usbfs, Path::Hidraw),
                         [](const ::testing::TestParamInfo<Path> &i) { return blackbox::path_name(i.param); });

// ---- Threads of one library caller -------------------------------------------------

// quodlin_thread_caller: one thread for each PATH:SELECTOR, each sending
// review_all; the results on stderr, one line for each in order.
blackbox::RunOptions threads(std::vector<std::string> args)
{
    blackbox::RunOptions o;
    o.program = blackbox::THREAD_CALLER;
    o.openers = args.size();
    o.args = std::move(args);
    return o;
}

TEST(LibraryThreads, AtOneReaderTakeTurns)
{
    const model::Scenario s = model::scenario("reply");
    model::UmockdevBus bus(s);
    const blackbox::RunResult r =
        blackbox::run(bus, threads({"usbfs:vid_0acd", "hidraw:vid_0acd", "usbfs:vid_0acd", "hidraw:vid_0acd"}));
    EXPECT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
    EXPECT_EQ(r.err, "usbfs:vid_0acd 0\nhidraw:vid_0acd 0\nusbfs:vid_0acd 0\nhidraw:vid_0acd 0\n");
    // The replies one after another, none cut into by another.
    EXPECT_EQ(r.out, reply_of(s) + reply_of(s) + reply_of(s) + reply_of(s));
    const model::Trace t = bus.trace();
    EXPECT_EQ(whole_exchanges(t), 4u);
    expect_one_after_another(turns(t), t);
    EXPECT_EQ(bus.driver_now(), "usbhid");
}

TEST(LibraryThreads, AtTwoReadersRunSideBySide)
{
    model::Scenario s = model::scenario("three_same");
    const model::Scenario reply = model::scenario("reply");
    for (model::Device &d : s.devices)
        d.replies = reply.devices[0].replies;
    model::UmockdevBus bus(s);
    const blackbox::RunResult r = blackbox::run(bus, threads({"usbfs:bus_2:device_7", "usbfs:bus_1:device_4"}));
    EXPECT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
    EXPECT_EQ(r.err, "usbfs:bus_2:device_7 0\nusbfs:bus_1:device_4 0\n");
    const std::vector<Span> a = turns(bus.trace(0));
    const std::vector<Span> b = turns(bus.trace(1));
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_LT(b[0].from, a[0].to);
    EXPECT_LT(a[0].from, b[0].to);
}

// One dev_request_stop while two exchanges read endless replies: both stop,
// and the stop is spent, so the exchange the caller starts next runs whole.
TEST(LibraryThreads, OneStopEndsEveryExchangeInFlight)
{
    model::Scenario s = model::scenario("three_same");
    s.devices[0].replies = {};
    s.devices[0].endless = true;
    s.devices[1].replies = {};
    s.devices[1].endless = true;
    s.devices[2].replies = model::scenario("reply").devices[0].replies;
    model::UmockdevBus bus(s);
    blackbox::RunOptions o = threads({"--stop-after-ms", "1500", "--then", "usbfs:bus_5:device_3",
                                      "usbfs:bus_2:device_7", "hidraw:bus_1:device_4"});
    const blackbox::RunResult r = blackbox::run(bus, o);
    EXPECT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
    EXPECT_EQ(r.err, "usbfs:bus_2:device_7 -10\nhidraw:bus_1:device_4 -10\nusbfs:bus_5:device_3 0\n");
    EXPECT_EQ(bus.driver_now(0), "usbhid");
    EXPECT_EQ(whole_exchanges(bus.trace(2)), 1u);
}

// A stop is for the exchanges in flight when it is asked for. Through
// hidraw one of them cannot be cut short (its Feature ioctl is held): an
// exchange started after the request while that one is still in flight
// runs whole, and the held one still stops once its ioctl returns.
TEST(LibraryThreads, AStopSparesAnExchangeStartedAfterIt)
{
    model::Scenario s = model::scenario("three_same");
    const model::Scenario reply = model::scenario("reply");
    for (model::Device &d : s.devices)
        d.replies = reply.devices[0].replies;
    s = model::with_fault(s, {Op::Read, 0, FaultKind::Hold, 0}, 1);
    model::UmockdevBus bus(s);
    blackbox::RunOptions o = threads({"--stop-after-ms", "1000", "--during", "usbfs:bus_2:device_7",
                                      "hidraw:bus_1:device_4"});
    o.openers = 2;
    bool held = false;
    bool later_done = false;
    o.on_start = [&](pid_t) {
        held = bus.wait_for_hold(std::chrono::seconds(20));
        later_done = blackbox::eventually([&] {
            const std::vector<model::Bytes> got = bus.trace(0).get_reports();
            return !got.empty() && got.back() == model::end_of_reply().bytes;
        });
        bus.let_go();
    };
    const blackbox::RunResult r = blackbox::run(bus, o);
    ASSERT_TRUE(held);
    EXPECT_TRUE(later_done) << blackbox::describe(bus.trace(0));
    EXPECT_TRUE(r.exited && r.status == 0) << blackbox::describe(r);
    EXPECT_EQ(r.err, "hidraw:bus_1:device_4 -10\nusbfs:bus_2:device_7 0\n");
    EXPECT_EQ(whole_exchanges(bus.trace(0)), 1u);
    EXPECT_EQ(bus.driver_now(0), "usbhid");
}

}  // namespace
