// SPDX-License-Identifier: MIT
// --wait: a reader plugged in while the tool waits for it is taken as if it
// had been there, through either path and for a listing; one that never
// comes is not found once the bound has passed; a stop ends the wait; and
// a reader that --port, --serial or the selector rules out is not taken
// when it appears first.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <csignal>
#include <thread>

#include "cases.h"
#include "own_run.h"

namespace {

using blackbox::NAK_LINE;
using blackbox::still_running;
using Clock = std::chrono::steady_clock;

const model::Bytes REV_ALL = {0x02, 0x52, 0x1f, 0x03, 0x4c};

// How long a run is let wait before a reader is plugged in: long enough
// for it to have looked and found nothing, on a machine that is not busy.
constexpr auto WAITED = std::chrono::milliseconds(400);

model::Device reader(int bus, int address, std::string serial = "")
{
    model::Device d;
    d.bus = bus;
    d.address = address;
    d.serial = std::move(serial);
    return d;
}

const std::string R39 = "vid_0acd:pid_0520:bus_3:device_9";

// ---- A reader plugged in while the tool waits -------------------------------

struct ArrivalCase {
    const char *name;
    std::vector<std::string> args;
    // Plugged in one after the other while the tool waits, WAITED apart.
    std::vector<model::Device> plugged;
    std::string out;
    int sent_to = -1;  // which of them got the command, -1 for none
    // Plugged in unconfigured, and configured WAITED later, as a kernel
    // enumerates a reader: until then it has no interface 0, no driver
    // and no node, and is not there yet.
    bool configured_later = false;
};

const ArrivalCase arrival_cases[] = {
    {"command", {"--wait", "-creview_all"}, {reader(3, 9)}, NAK_LINE, 0},
    {"command_with_a_bound", {"--wait=60", "-creview_all"}, {reader(3, 9)}, NAK_LINE, 0},
    {"command_through_hidraw", {"--hidraw", "--wait", "-creview_all"}, {reader(3, 9)}, NAK_LINE, 0},
    {"listing", {"--wait=60"}, {reader(3, 9)}, R39 + "\n"},
    {"long_listing_shows_its_node", {"--long", "--wait"}, {reader(3, 9)},
     R39 + " port=3-1 serial=- driver=usbhid hidraw=/dev/hidraw0 manufacturer=quodlin\\x20test\\x20bench "
           "product=Simulated\\x20reader\n",
     -1, true},
    {"command_waits_for_interface_0", {"--wait", "-creview_all"}, {reader(3, 9)}, NAK_LINE, 0, true},
    {"command_through_hidraw_waits_for_interface_0", {"--hidraw", "--wait", "-creview_all"}, {reader(3, 9)},
     NAK_LINE, 0, true},
    // Another reader first, which what is given rules out: it is passed
    // over, and the wait goes on for the one asked for.
    {"serial_passes_over_another_reader", {"--wait", "--serial=QL-2", "-creview_all"},
     {reader(3, 9, "QL-1"), reader(4, 2, "QL-2")}, NAK_LINE, 1},
    {"port_passes_over_another_reader", {"--wait", "--port=4-2", "-creview_all"},
     {reader(3, 9), reader(4, 2)}, NAK_LINE, 1},
    {"selector_passes_over_another_reader", {"--wait", "-dbus_4", "-creview_all"}, {reader(3, 9), reader(4, 2)},
     NAK_LINE, 1},
    {"listing_passes_over_another_product", {"--wait", "-p0521"}, {reader(3, 9), [] {
                                                                        model::Device d = reader(4, 2);
                                                                        d.pid = 0x0521;
                                                                        return d;
                                                                    }()},
     "vid_0acd:pid_0521:bus_4:device_2\n"},
};

void PrintTo(const ArrivalCase &c, std::ostream *os) { *os << c.name; }

class Arrival : public ::testing::TestWithParam<ArrivalCase> {};

TEST_P(Arrival, TakenAsIfItHadBeenThere)
{
    const ArrivalCase &c = GetParam();
    model::UmockdevBus bus(model::scenario("none"));
    blackbox::RunOptions opt;
    opt.args = c.args;
    // Whether the tool still ran before each plug (and each configuration).
    std::vector<bool> waiting;
    std::vector<std::size_t> index;
    opt.on_start = [&](pid_t pid) {
        for (const model::Device &d : c.plugged) {
            std::this_thread::sleep_for(WAITED);
            waiting.push_back(still_running(pid));
            if (!c.configured_later) {
                index.push_back(bus.plug_in(d));
                continue;
            }
            index.push_back(bus.plug_in_unconfigured(d));
            std::this_thread::sleep_for(WAITED);
            waiting.push_back(still_running(pid));
            bus.configure(index.back());
        }
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);

    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, 0) << blackbox::describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
    // Had it not waited, it would have ended before the first came.
    ASSERT_EQ(waiting.size(), c.plugged.size() * (c.configured_later ? 2 : 1));
    for (std::size_t i = 0; i < waiting.size(); ++i)
        EXPECT_TRUE(waiting[i]) << "the run had ended before reader " << i / (c.configured_later ? 2 : 1) << " was "
                                << (c.configured_later && i % 2 == 1 ? "configured" : "plugged in");
    for (std::size_t i = 0; i < index.size(); ++i) {
        const std::vector<model::Bytes> want =
            static_cast<int>(i) == c.sent_to ? std::vector<model::Bytes>{REV_ALL} : std::vector<model::Bytes>{};
        EXPECT_EQ(bus.trace(index[i]).set_reports(), want) << "reader " << i << "\n"
                                                            << blackbox::describe(bus.trace(index[i]));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Arrival, ::testing::ValuesIn(arrival_cases), blackbox::RowName());

// ---- A reader udev has not finished with -------------------------------------

// A /run of the tool's own, in a mount namespace: udev's control socket's
// name (libudev asks only whether it is there) and udev's database, so that
// to the tool udev runs, and the reader's entry there says it is done.
class UdevRun {
public:
    UdevRun()
    {
        char dir[] = "/tmp/quodlin-udev-run.XXXXXX";
        if (::mkdtemp(dir) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir_ = dir;
        ::mkdir((dir_ + "/udev").c_str(), 0755);
        ::mkdir((dir_ + "/udev/data").c_str(), 0755);
        write("udev/control", "");
    }
    ~UdevRun() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    UdevRun(const UdevRun &) = delete;
    UdevRun &operator=(const UdevRun &) = delete;
    void write(const std::string &name, const std::string &text) const
    {
        std::ofstream(dir_ + "/" + name) << text;
    }
    // The tool run with this as its /run, in the namespace the plan says.
    void apply(blackbox::RunOptions &opt, const model::OwnRunPlan &plan, const std::vector<std::string> &args) const
    {
        opt.program = "/usr/bin/unshare";
        opt.args = model::unshare_args(plan);
        for (const std::string &a : {std::string("sh"), std::string("-c"),
                                     "mount --bind '" + dir_ + "' /run && exec \"$0\" \"$@\"",
                                     std::string(QUODLIN_BINARY)})
            opt.args.push_back(a);
        opt.args.insert(opt.args.end(), args.begin(), args.end());
    }

private:
    std::string dir_;
};

// Where udev runs, a reader it has not finished with (no entry in its
// database, no event yet: its node may not have the rule's owner and mode)
// is not taken, though it is there when the run starts; udev's event, once
// its entry is written, brings it.
class UdevNotDone : public ::testing::TestWithParam<blackbox::Path> {};

TEST_P(UdevNotDone, NotTakenUntilUdevTellsOfIt)
{
    const model::OwnRunPlan plan = model::plan_own_run();
    if (!plan.possible)
        GTEST_SKIP() << "no /run of the tool's own: " << plan.why_not;
    model::UmockdevBus bus(model::scenario("none"));
    const UdevRun run;
    blackbox::RunOptions opt;
    run.apply(opt, plan, blackbox::on_path(GetParam(), {"--wait=60", "-creview_all"}));
    const std::size_t index = bus.plug_in(reader(3, 9), false);
    bool taken_early = true;
    opt.on_start = [&](pid_t pid) {
        // Long enough for the run to have looked, and found it.
        std::this_thread::sleep_for(3 * WAITED);
        const model::Trace t = bus.trace(index);
        taken_early = t.first(model::EventKind::Open) != nullptr || t.first(model::EventKind::HidrawOpen) != nullptr ||
                      !still_running(pid);
        run.write("udev/data/+usb:" + bus.port_path(index), "I:1\n");
        const std::string node = bus.hidraw_node(index);
        run.write("udev/data/c240:" + node.substr(node.find_first_of("0123456789")), "I:1\n");
        bus.tell_udev_added(index);
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);

    EXPECT_FALSE(taken_early) << "the reader was opened, or the run ended, before udev was done with it";
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, 0) << blackbox::describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, NAK_LINE);
    EXPECT_EQ(bus.trace(index).set_reports(), std::vector<model::Bytes>{REV_ALL});
}

INSTANTIATE_TEST_SUITE_P(ByPath, UdevNotDone, ::testing::Values(blackbox::Path::Usbfs, blackbox::Path::Hidraw),
                         [](const auto &row) { return std::string(blackbox::path_name(row.param)); });

// Where udev's database is shared but its events never reach the run (a
// container with a network namespace of its own that bind-mounts the
// host's /run/udev): a reader that appears, udev's entries for it written,
// and no event, is taken by the look made once a second, long before the
// bound has passed (at its end the run would take it anyway).
class UdevEventsNeverCome : public ::testing::TestWithParam<blackbox::Path> {};

TEST_P(UdevEventsNeverCome, TakenByTheLookOnceASecond)
{
    const model::OwnRunPlan plan = model::plan_own_run();
    if (!plan.possible)
        GTEST_SKIP() << "no /run of the tool's own: " << plan.why_not;
    constexpr int bound_s = 30;
    model::UmockdevBus bus(model::scenario("none"));
    const UdevRun run;
    blackbox::RunOptions opt;
    run.apply(opt, plan, blackbox::on_path(GetParam(), {"--wait=" + std::to_string(bound_s), "-creview_all"}));
    std::size_t index = 0;
    bool waiting = false;
    Clock::time_point start;
    opt.on_start = [&](pid_t pid) {
        start = Clock::now();
        std::this_thread::sleep_for(WAITED);
        waiting = still_running(pid);
        index = bus.plug_in(reader(3, 9), false);
        run.write("udev/data/+usb:" + bus.port_path(index), "I:1\n");
        const std::string node = bus.hidraw_node(index);
        run.write("udev/data/c240:" + node.substr(node.find_first_of("0123456789")), "I:1\n");
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);
    const auto took = Clock::now() - start;

    EXPECT_TRUE(waiting) << "the run had ended before the reader was plugged in";
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, 0) << blackbox::describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, NAK_LINE);
    EXPECT_EQ(bus.trace(index).set_reports(), std::vector<model::Bytes>{REV_ALL});
    EXPECT_LT(took, std::chrono::seconds(bound_s)) << "taken only at the end of --wait=" << bound_s;
}

INSTANTIATE_TEST_SUITE_P(ByPath, UdevEventsNeverCome,
                         ::testing::Values(blackbox::Path::Usbfs, blackbox::Path::Hidraw),
                         [](const auto &row) { return std::string(blackbox::path_name(row.param)); });

// ---- One that never comes ---------------------------------------------------

struct NeverCase {
    const char *name;
    const char *scenario;
    std::vector<std::string> args;
    std::string err;
    int seconds;  // the bound given
};

const NeverCase never_cases[] = {
    {"command", "none", {"--wait=1", "-creview_all"}, "Device not found: vid_0acd:pid_0520\n", 1},
    {"command_through_hidraw", "none", {"--hidraw", "--wait=1", "-creview_all"},
     "Device not found: vid_0acd:pid_0520\n", 1},
    {"listing_says_what_it_looked_for", "none", {"--wait=1", "--port=3-1", "-p0521"},
     "Device not found: vid_0acd:pid_0521 port=3-1\n", 1},
    {"a_later_bound_overrides_no_limit", "none", {"--wait", "--wait=1", "-creview_all"},
     "Device not found: vid_0acd:pid_0520\n", 1},
    {"port_that_another_reader_has_not", "one", {"--wait=2", "--port=3-2", "-creview_all"},
     "Device not found: vid_0acd:pid_0520 port=3-2\n", 2},
    // --verbose says how it waits: udev does not run under the testbed.
    {"verbose_says_how_it_waits", "none", {"--verbose", "--wait=1", "-creview_all"},
     "quodlin: no reader there yet, and udev does not run here: looking again every 100 ms\n"
     "Device not found: vid_0acd:pid_0520\n"
     "quodlin: looked for a device whose name holds vid_0acd:pid_0520: none matches\n"
     "quodlin: no device but hubs is seen here: is the reader plugged in? in a container, is /dev/bus/usb there?\n"
     "quodlin: exit 252: no such device\n",
     1},
    // A reader is there, but its driver never makes a hidraw node.
    {"hidraw_node_that_never_comes", "unbound", {"--wait=1", "--hidraw", "-creview_all"},
     "No hidraw node for vid_0acd:pid_0520:bus_3:device_9\n", 1},
};

void PrintTo(const NeverCase &c, std::ostream *os) { *os << c.name; }

class NeverComes : public ::testing::TestWithParam<NeverCase> {};

TEST_P(NeverComes, NotFoundOnceTheBoundHasPassed)
{
    const NeverCase &c = GetParam();
    const model::Scenario &s = model::scenario(c.scenario);
    model::UmockdevBus bus(s);
    const auto start = Clock::now();
    const blackbox::RunResult r = blackbox::run_args(bus, c.args);
    const auto took = Clock::now() - start;

    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, blackbox::status_of(-4)) << blackbox::describe(r);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_GE(took, std::chrono::seconds(c.seconds));
    EXPECT_TRUE(blackbox::all_writes(bus, s.devices.size()).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, NeverComes, ::testing::ValuesIn(never_cases), blackbox::RowName());

// ---- One that will never have an interface 0 ----------------------------------

// A reader whose configuration has no interface 0 (its one interface is
// interface 1) is there as it is: no wait brings it one, so it is taken as
// without --wait, and with --all it ends so on its own while the reader
// beside it gets the command.
struct NoInterfaceCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string out;
    bool beside;  // a good reader at 4-1 too
};

const std::string R42 = "vid_0acd:pid_0520:bus_4:device_2";

const NoInterfaceCase no_interface_cases[] = {
    {"command", {"--wait", "-creview_all"}, 251, "", "", false},
    {"command_with_a_bound", {"--wait=60", "-creview_all"}, 251, "", "", false},
    {"command_through_hidraw", {"--hidraw", "--wait", "-creview_all"}, 252, "No hidraw node for " + R39 + "\n", "",
     false},
    {"every_reader", {"--all", "--wait", "-creview_all"}, 251, "", R42 + " " + NAK_LINE, true},
    {"every_reader_through_hidraw", {"--all", "--hidraw", "--wait", "-creview_all"}, 252,
     R39 + ": No hidraw node for " + R39 + "\n", R42 + " " + NAK_LINE, true},
};

void PrintTo(const NoInterfaceCase &c, std::ostream *os) { *os << c.name; }

class NoInterface0 : public ::testing::TestWithParam<NoInterfaceCase> {};

TEST_P(NoInterface0, ThereAsItIs)
{
    const NoInterfaceCase &c = GetParam();
    model::Scenario s = model::scenario("no_interface_0");
    if (c.beside)
        s.devices.push_back(reader(4, 2));
    model::UmockdevBus bus(s);
    blackbox::RunOptions opt;
    opt.args = c.args;
    opt.openers = s.devices.size();
    bool held = false;
    opt.on_start = [&](pid_t pid) {
        held = !blackbox::eventually([&] { return !still_running(pid); });
        if (held)
            ::kill(pid, SIGKILL);
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);

    EXPECT_FALSE(held) << "the run waited for an interface 0 that will never come";
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, c.status) << blackbox::describe(r);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(bus.trace(0).set_reports().empty()) << blackbox::describe(bus.trace(0));
    if (c.beside) {
        EXPECT_EQ(bus.trace(1).set_reports(), std::vector<model::Bytes>{REV_ALL}) << blackbox::describe(bus.trace(1));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NoInterface0, ::testing::ValuesIn(no_interface_cases), blackbox::RowName());

// ---- A stop while waiting ---------------------------------------------------

struct StopCase {
    const char *name;
    std::vector<std::string> args;
    int sig;
};

const StopCase stop_cases[] = {
    {"command_sigint", {"--wait", "-creview_all"}, SIGINT},
    {"command_sigterm", {"--wait=86400", "-creview_all"}, SIGTERM},
    {"hidraw_sighup", {"--wait", "--hidraw", "-creview_all"}, SIGHUP},
    {"listing_sigint", {"--wait"}, SIGINT},
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class StopWhileWaiting : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopWhileWaiting, EndsByTheSignal)
{
    const StopCase &c = GetParam();
    model::UmockdevBus bus(model::scenario("none"));
    blackbox::RunOptions opt;
    opt.args = c.args;
    bool waiting = false;
    opt.on_start = [&](pid_t pid) {
        std::this_thread::sleep_for(WAITED);
        waiting = still_running(pid);
        ::kill(pid, c.sig);
    };
    const blackbox::RunResult r = blackbox::run(bus, opt);

    EXPECT_TRUE(waiting) << "the run had ended before the signal";
    EXPECT_FALSE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.signal, c.sig) << blackbox::describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Table, StopWhileWaiting, ::testing::ValuesIn(stop_cases), blackbox::RowName());

}  // namespace
