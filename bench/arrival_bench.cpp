// SPDX-License-Identifier: MIT
// Times how soon a program that waits for a reader (quodlin --wait) takes
// one that is plugged in while it waits, and what waiting costs it, on the
// simulated bus of the tests.
//
//   quodlin_bench_arrival [--runs R] [--idle-ms MS] [--no-events] [--udev-runs] -- PROGRAM ARGS...
//
// Each run starts the program on an empty bus, lets it wait MS ms (default
// 1000), then plugs a reader in and sends udev's add events for it; with
// --no-events the events are left out, so that only the program's own
// looks can find the reader. The bus has no udev: a program that asks
// whether udev runs is told it does not. With --udev-runs it is told it
// does: the program runs in a mount namespace of its own whose /run holds
// udev's control socket's name and udev's database, where the reader's
// entries are written just before its events, as udev writes them (this
// needs root, for the namespace); with --no-events too, the entries are
// written and no event comes, as where udev's database is shared but its
// events are not. Where no such namespace can be had, the driver says why
// on stderr and exits 77 before any run.
//
// One line per run on stdout, as key=value pairs:
//   run=0 status=0 event_to_first_set_us=... wait_cpu_us=... wait_wakeups=...
//   wait_wall_us=...
// event_to_first_set_us runs from the reader's add event (with --no-events,
// from the moment it is in sysfs) to the first SET_REPORT the device saw
// (-1 for none); wait_cpu_us is the CPU time the program used over the
// last three quarters of its wait, wait_wakeups how often it woke up then,
// and wait_wall_us that span's length, so that its start-up is left out.
// Each run waits MS ms and a few more, different for each run, so that a
// program that looks at a fixed pace is met at every point of it. status is the exit status, or
// 128 + the signal. The driver exits 1 when a run cannot be set up.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "preloaded.h"
#include "scenario.h"
#include "own_run.h"
#include "umockdev_testbed.h"
#include "wait.h"

namespace {

struct Options {
    int runs = 1;
    int idle_ms = 1000;
    bool events = true;
    bool udev_runs = false;
    std::string run_dir;  // what the program sees as /run with --udev-runs
    model::OwnRunPlan own_run;
    std::vector<std::string> argv;
};

bool number(std::string_view v, int &n)
{
    if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != v.npos)
        return false;
    n = std::atoi(std::string(v).c_str());
    return n > 0;
}

bool parse_options(int argc, char **argv, Options &o)
{
    int i = 1;
    for (; i < argc && std::string_view(argv[i]) != "--"; ++i) {
        const std::string_view a = argv[i];
        if (a == "--no-events") {
            o.events = false;
        } else if (a == "--udev-runs") {
            o.udev_runs = true;
        } else if (i + 1 < argc && a == "--runs" && number(argv[i + 1], o.runs)) {
            ++i;
        } else if (i + 1 < argc && a == "--idle-ms" && number(argv[i + 1], o.idle_ms)) {
            ++i;
        } else {
            return false;
        }
    }
    if (i >= argc)
        return false;
    for (++i; i < argc; ++i)
        o.argv.emplace_back(argv[i]);
    return !o.argv.empty();
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path);
    f << text;
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

// A /run of udev's: its control socket's name (a plain file does, for
// libudev's question) and its database.
std::string make_run_dir()
{
    std::string dir = (std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") + std::string("/quodlin-run.XXXXXX");
    if (mkdtemp(dir.data()) == nullptr)
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    for (const char *sub : {"/udev", "/udev/data"})
        if (mkdir((dir + sub).c_str(), 0755) != 0)
            throw std::runtime_error(std::string("mkdir: ") + std::strerror(errno));
    write_file(dir + "/udev/control", "");
    return dir;
}

// In the child: with --udev-runs, a /run of its own.
bool own_run(const void *ctx)
{
    const auto &o = *static_cast<const Options *>(ctx);
    if (o.run_dir.empty())
        return true;
    if (model::take_own_run(o.own_run, o.run_dir.c_str()))
        return true;
    static const char msg[] = "quodlin_bench_arrival: no /run of its own\n";
    const ssize_t said = write(STDERR_FILENO, msg, sizeof msg - 1);
    static_cast<void>(said);
    return false;
}

pid_t start(const model::UmockdevBus &bus, const Options &o)
{
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0)
        throw std::runtime_error(std::string("/dev/null: ") + std::strerror(errno));
    const pid_t pid = start_preloaded(bus, o.argv, null, own_run, &o);
    close(null);
    return pid;
}

// What a process has used so far, summed over its threads: CPU time
// (/proc/PID/task/TID/schedstat, in ns) and voluntary context switches,
// each a wake-up after a sleep.
struct Usage {
    long long cpu_ns = 0;
    long long wakeups = 0;
};

Usage usage_of(pid_t pid)
{
    Usage u;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(task.c_str());
    if (d == nullptr)
        throw std::runtime_error("cannot read " + task);
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream stat(task + "/" + e->d_name + "/schedstat");
        long long ns = 0;
        if (stat >> ns)
            u.cpu_ns += ns;
        std::ifstream status(task + "/" + e->d_name + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                u.wakeups += std::stoll(line.substr(line.find(':') + 1));
    }
    closedir(d);
    return u;
}

void one_run(int run, const Options &o)
{
    model::UmockdevBus bus(model::scenario("none"));
    const pid_t pid = start(bus, o);
    // A phase of its own for each run, so that a program that looks at a
    // fixed pace is not always met at the same point of it.
    const auto idle = std::chrono::milliseconds(o.idle_ms + (run * 37) % 100);
    std::this_thread::sleep_for(idle / 4);
    const Usage from = usage_of(pid);
    const std::int64_t wall_from = model::now_ns();
    std::this_thread::sleep_for(idle - idle / 4);
    const Usage to = usage_of(pid);
    const std::int64_t wall_to = model::now_ns();

    model::Device d;
    d.bus = 3;
    d.address = 9;
    const std::size_t index = bus.plug_in(d, false);
    if (o.udev_runs) {
        // udev is done with the device and its hidraw node: its database
        // has them, then it tells its listeners.
        write_file(o.run_dir + "/udev/data/+usb:" + bus.port_path(index), "I:1\n");
        const std::string node = bus.hidraw_node(index);
        write_file(o.run_dir + "/udev/data/c240:" + node.substr(node.find_first_of("0123456789")), "I:1\n");
    }
    const std::int64_t event = model::now_ns();
    if (o.events)
        bus.tell_udev_added(index);
    const int ws = ::wait_for(pid);
    const int status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    const std::vector<const model::Event *> writes = bus.trace(index).transfers(model::Request::SetReport);
    std::printf("run=%d status=%d event_to_first_set_us=%lld wait_cpu_us=%lld wait_wakeups=%lld wait_wall_us=%lld\n",
                run, status, writes.empty() ? -1LL : static_cast<long long>((writes.front()->t_ns - event) / 1000),
                (to.cpu_ns - from.cpu_ns) / 1000, to.wakeups - from.wakeups,
                static_cast<long long>((wall_to - wall_from) / 1000));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse_options(argc, argv, o)) {
        std::fputs("usage: quodlin_bench_arrival [--runs R] [--idle-ms MS] [--no-events] [--udev-runs] -- PROGRAM "
                   "ARGS...\n",
                   stderr);
        return 2;
    }
    int status = 0;
    try {
        if (o.udev_runs) {
            o.own_run = model::plan_own_run();
            if (!o.own_run.possible) {
                std::fprintf(stderr, "quodlin_bench_arrival: no /run of its own: %s\n", o.own_run.why_not.c_str());
                return 77;
            }
            o.run_dir = make_run_dir();
        }
        for (int run = 0; run < o.runs; ++run)
            one_run(run, o);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "quodlin_bench_arrival: %s\n", e.what());
        status = 1;
    }
    // The /run made for the runs goes with them; each run's mount of it
    // was in a namespace of that run's own.
    if (!o.run_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(o.run_dir, ignored);
    }
    return status;
}
