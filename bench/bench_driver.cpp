// SPDX-License-Identifier: MIT
// Runs one command line, again and again, against the simulated bus of the
// tests, and prints what each run cost: wall time, CPU time and peak memory
// of the child, and when the device saw its first and last GET_REPORT.
//
//   quodlin_bench_driver [--devices N] [--reports N] [--runs R]
//                        [--reuse-bus] [--stdout FILE] [--every-reader]
//                        -- PROGRAM ARGS...
//
// --devices N  N devices over 8 buses; the even-numbered ones are readers
//              (0acd:0520), the others 0acd:0521, so half of them match.
// --reports N  the first reader answers N filler reports, then the
//              end-of-reply report (default 4).
// --runs R     R runs, each on a freshly built bus so the reader starts
//              from its first reply again (default 1).
// --reuse-bus  one bus for all runs: for programs that open no device, it
//              saves building a large bus again for every run.
// --stdout F   the child's standard output (default /dev/null).
// --every-reader  every reader answers so, not the first alone.
//
// One line per run on stdout, as key=value pairs:
//   run=0 status=0 wall_us=... user_us=... sys_us=... maxrss_kb=...
//   reads=... first_write_us=... first_read_us=... last_read_us=...
// first_write_us (the first SET_REPORT: what start-up costs), first_read_us
// and last_read_us are measured from the child's start; they are -1 when
// the device saw no such transfer. With --every-reader the line goes on
//   readers=... answered=... all_reads=... last_end_us=...
// the readers on the bus, how many of them got the whole exchange (a
// SET_REPORT and reads up to the end of the reply), the reads of them all,
// and when the last of them read its end of reply. The child's stderr is passed
// through. The driver exits 1 when it cannot set up or start a run; the
// child's own status is only reported.
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "scenario.h"
#include "umockdev_testbed.h"
#include "wait.h"

namespace {

constexpr int BUSES = 8;
constexpr std::uint16_t READER_VID = 0x0acd;
constexpr std::uint16_t READER_PID = 0x0520;
constexpr std::uint16_t OTHER_PID = 0x0521;

struct Options {
    int devices = 1;
    long reports = 4;
    int runs = 1;
    bool reuse_bus = false;
    bool every_reader = false;
    std::string stdout_path = "/dev/null";
    std::vector<std::string> argv;
};

void usage()
{
    std::fputs("usage: quodlin_bench_driver [--devices N] [--reports N] [--runs R] [--reuse-bus] [--stdout FILE] "
               "[--every-reader] -- PROGRAM ARGS...\n",
               stderr);
}

bool parse_long(std::string_view text, long lo, long hi, long &out)
{
    if (text.empty())
        return false;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
        if (v > hi)
            return false;
    }
    if (v < lo)
        return false;
    out = v;
    return true;
}

bool parse_options(int argc, char **argv, Options &o)
{
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--reuse-bus") {
            o.reuse_bus = true;
            continue;
        }
        if (a == "--every-reader") {
            o.every_reader = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const std::string_view v = argv[++i];
        long n = 0;
        if (a == "--devices" && parse_long(v, 1, 127 * BUSES, n))
            o.devices = static_cast<int>(n);
        else if (a == "--reports" && parse_long(v, 0, 100000000, n))
            o.reports = n;
        else if (a == "--runs" && parse_long(v, 1, 100000, n))
            o.runs = static_cast<int>(n);
        else if (a == "--stdout")
            o.stdout_path = std::string(v);
        else
            return false;
    }
    for (; i < argc; ++i)
        o.argv.emplace_back(argv[i]);
    return !o.argv.empty();
}

// Devices spread round-robin over the buses, so libusb sees distinct
// bus/address pairs with addresses 1..127.
model::Scenario build_scenario(const Options &o)
{
    model::Scenario s;
    s.name = "bench";
    s.what = "bench bus";
    s.devices.reserve(static_cast<std::size_t>(o.devices));
    for (int i = 0; i < o.devices; ++i) {
        model::Device d;
        d.vid = READER_VID;
        d.pid = i % 2 == 0 ? READER_PID : OTHER_PID;
        d.bus = 1 + i % BUSES;
        d.address = 1 + i / BUSES;
        s.devices.push_back(std::move(d));
    }
    std::vector<model::Report> replies;
    replies.reserve(static_cast<std::size_t>(o.reports) + 1);
    for (long n = 0; n < o.reports; ++n)
        replies.push_back(model::filler_report(static_cast<int>(n)));
    replies.push_back(model::end_of_reply());
    for (model::Device &d : s.devices)
        if (&d == &s.devices[0] || (o.every_reader && d.pid == READER_PID))
            d.replies = replies;
    return s;
}

std::string preload_value()
{
    std::string v = QUODLIN_BENCH_LD_PRELOAD;
    if (const char *old = std::getenv("LD_PRELOAD"); old != nullptr && *old != '\0')
        v += std::string(":") + old;
    return v;
}

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::int64_t start_ns = 0;
    std::int64_t wall_ns = 0;
    long long user_us = 0;
    long long sys_us = 0;
    long maxrss_kb = 0;
};

// Starts the program through the spawner (see spawn.c: it keeps the
// driver's memory out of the program's peak) and reads back what it cost.
// Throws when it cannot be started at all.
RunResult run_child(const model::UmockdevBus &bus, const Options &o)
{
    constexpr int REPORT_FD = 3;
    std::vector<std::string> argv_s = {QUODLIN_BENCH_SPAWN, std::to_string(REPORT_FD)};
    argv_s.insert(argv_s.end(), o.argv.begin(), o.argv.end());
    std::vector<char *> args;
    for (const std::string &a : argv_s)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const std::string preload = preload_value();

    std::array<int, 2> p{};
    if (pipe2(p.data(), O_CLOEXEC) < 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        const int out = open(o.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0)
            _exit(126);
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in < 0 || dup2(in, STDIN_FILENO) < 0)
            _exit(126);
        if (dup2(p[1], REPORT_FD) < 0)  // dup2 clears close-on-exec
            _exit(126);
        setenv("UMOCKDEV_DIR", bus.root_dir().c_str(), 1);
        setenv("QUODLIN_BENCH_PRELOAD", preload.c_str(), 1);
        unsetenv("LD_PRELOAD");
        execv(args[0], args.data());
        std::fprintf(stderr, "quodlin_bench_driver: cannot run %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    close(p[1]);
    std::string line;
    std::array<char, 256> buf{};
    for (;;) {
        const ssize_t n = read(p[0], buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        line.append(buf.data(), static_cast<std::size_t>(n));
    }
    close(p[0]);
    const int ws = wait_for(pid);

    RunResult r;
    long long start = 0;
    long long wall = 0;
    if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0 ||
        std::sscanf(line.c_str(), "%lld %lld %lld %lld %ld %d", &start, &wall, &r.user_us, &r.sys_us,
                    &r.maxrss_kb, &r.status) != 6)
        throw std::runtime_error("the spawner did not report a run of " + o.argv[0]);
    r.start_ns = start;
    r.wall_ns = wall;
    return r;
}

// What every reader of the bus saw, for --every-reader.
void report_readers(const RunResult &r, const model::UmockdevBus &bus, const model::Scenario &s)
{
    int readers = 0;
    int answered = 0;
    long all_reads = 0;
    std::int64_t last_end = -1;
    for (std::size_t i = 0; i < s.devices.size(); ++i) {
        if (s.devices[i].pid != READER_PID)
            continue;
        ++readers;
        const model::Trace t = bus.trace(i);
        const std::vector<const model::Event *> reads = t.transfers(model::Request::GetReport);
        all_reads += static_cast<long>(reads.size());
        if (t.set_reports().empty() || reads.empty() || reads.back()->data != model::end_of_reply().bytes)
            continue;
        ++answered;
        const std::int64_t at = (reads.back()->t_ns - r.start_ns) / 1000;
        if (at > last_end)
            last_end = at;
    }
    std::printf(" readers=%d answered=%d all_reads=%ld last_end_us=%lld", readers, answered, all_reads,
                static_cast<long long>(last_end));
}

void report(int run, const RunResult &r, const model::Trace &t)
{
    long reads = 0;
    std::int64_t first = -1;
    std::int64_t last = -1;
    for (const model::Event *e : t.transfers(model::Request::GetReport)) {
        ++reads;
        const std::int64_t at = (e->t_ns - r.start_ns) / 1000;
        if (first < 0)
            first = at;
        last = at;
    }
    const std::vector<const model::Event *> writes = t.transfers(model::Request::SetReport);
    const std::int64_t first_write = writes.empty() ? -1 : (writes.front()->t_ns - r.start_ns) / 1000;
    std::printf("run=%d status=%d wall_us=%lld user_us=%lld sys_us=%lld maxrss_kb=%ld reads=%ld first_write_us=%lld "
                "first_read_us=%lld last_read_us=%lld",
                run, r.status, static_cast<long long>(r.wall_ns / 1000), r.user_us, r.sys_us, r.maxrss_kb, reads,
                static_cast<long long>(first_write), static_cast<long long>(first), static_cast<long long>(last));
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse_options(argc, argv, o)) {
        usage();
        return 2;
    }
    try {
        const model::Scenario s = build_scenario(o);
        std::unique_ptr<model::UmockdevBus> bus;
        for (int run = 0; run < o.runs; ++run) {
            if (!bus || !o.reuse_bus)
                bus = std::make_unique<model::UmockdevBus>(s);
            const RunResult r = run_child(*bus, o);
            report(run, r, bus->trace(0));
            if (o.every_reader)
                report_readers(r, *bus, s);
            std::printf("\n");
            std::fflush(stdout);
        }
        for (const std::string &req : bus->unknown_requests())
            std::fprintf(stderr, "quodlin_bench_driver: the device did not know request %s\n", req.c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "quodlin_bench_driver: %s\n", e.what());
        return 1;
    }
    return 0;
}
