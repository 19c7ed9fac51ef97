// Times how soon a stop signal hands the reader back to its driver, on the
// simulated bus of the tests.
//
//   quodlin_bench_stop --case silent|blocked [--runs R] -- PROGRAM ARGS...
//
// silent   the reader leaves the first GET_REPORT unanswered; SIGINT goes
//          50 ms after the device saw it.
// blocked  an endless reply into a one-page pipe that nobody reads; SIGTERM
//          goes once the reads have stopped for 100 ms. When the interface
//          is back, the pipe is closed so that the program can end.
//
// One line per run on stdout, as key=value pairs:
//   run=0 status=130 signal_to_connect_us=... signal_to_exit_us=...
// signal_to_connect_us runs to the CONNECT the device saw (-1 for none);
// signal_to_exit_us to the program's end as waitpid sees it (in the blocked
// case that includes the wait for CONNECT and the close). status is the
// exit status, or 128 + the signal. The driver exits 1 when a run cannot be
// set up or goes wrong.
#include <fcntl.h>
#include <signal.h>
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
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "preloaded.h"
#include "scenario.h"
#include "umockdev_testbed.h"
#include "wait.h"

namespace {

enum class Case { Silent, Blocked };

struct Options {
    Case which = Case::Silent;
    int runs = 1;
    std::vector<std::string> argv;
};

bool parse_options(int argc, char **argv, Options &o)
{
    bool have_case = false;
    int i = 1;
    for (; i + 1 < argc && std::string_view(argv[i]) != "--"; i += 2) {
        const std::string_view a = argv[i];
        const std::string_view v = argv[i + 1];
        if (a == "--case" && (v == "silent" || v == "blocked")) {
            o.which = v == "silent" ? Case::Silent : Case::Blocked;
            have_case = true;
        } else if (a == "--runs" && !v.empty() && v.size() < 6 && v.find_first_not_of("0123456789") == v.npos) {
            o.runs = std::atoi(std::string(v).c_str());
        } else {
            return false;
        }
    }
    if (i >= argc || std::string_view(argv[i]) != "--")
        return false;
    for (++i; i < argc; ++i)
        o.argv.emplace_back(argv[i]);
    return have_case && o.runs > 0 && !o.argv.empty();
}

model::Scenario build_scenario(Case which)
{
    if (which == Case::Silent)
        return model::with_fault(model::scenario("reply"), {model::Op::Read, 0, model::FaultKind::Silent, 0});
    return model::scenario("endless");
}

std::size_t reads(const model::Trace &t)
{
    std::size_t n = 0;
    for (const model::Event &e : t.events)
        if (e.kind == model::EventKind::Control && e.setup.bRequest == model::HID_GET_REPORT)
            ++n;
    return n;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls the trace until `done` holds; throws after 20 s.
template <typename Pred>
model::Trace wait_for(const model::UmockdevBus &bus, Pred done, const char *what)
{
    for (int i = 0; i < 20000; ++i) {
        model::Trace t = bus.trace();
        if (done(t))
            return t;
        sleep_ms(1);
    }
    throw std::runtime_error(std::string("gave up waiting for ") + what);
}

pid_t start(const model::UmockdevBus &bus, const Options &o, int out) { return start_preloaded(bus, o.argv, out); }

int wait_status(pid_t pid)
{
    const int ws = ::wait_for(pid);
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

void one_run(int run, const Options &o)
{
    const model::UmockdevBus bus(build_scenario(o.which));
    std::array<int, 2> p{};
    if (pipe2(p.data(), O_CLOEXEC) < 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    int out = p[1];
    if (o.which == Case::Silent) {
        out = open("/dev/null", O_WRONLY | O_CLOEXEC);
        close(p[1]);
        close(p[0]);
        p = {-1, -1};
    } else if (fcntl(p[1], F_SETPIPE_SZ, 4096) < 0) {
        throw std::runtime_error(std::string("F_SETPIPE_SZ: ") + std::strerror(errno));
    }
    const pid_t pid = start(bus, o, out);
    close(out);

    std::int64_t sent = 0;
    if (o.which == Case::Silent) {
        wait_for(bus, [](const model::Trace &t) { return reads(t) > 0; }, "the GET_REPORT");
        sleep_ms(50);
        sent = model::now_ns();
        kill(pid, SIGINT);
    } else {
        // Blocked once the reads stand still for 100 ms.
        std::size_t last = 0;
        for (int still = 0; still < 100;) {
            const std::size_t n = reads(bus.trace());
            still = n > 0 && n == last ? still + 1 : 0;
            last = n;
            sleep_ms(1);
        }
        sent = model::now_ns();
        kill(pid, SIGTERM);
        wait_for(
            bus, [](const model::Trace &t) { return t.first(model::EventKind::Connect) != nullptr; }, "CONNECT");
        close(p[0]);
    }
    const int status = wait_status(pid);
    const std::int64_t ended = model::now_ns();
    const model::Event *connect = bus.trace().first(model::EventKind::Connect);
    std::printf("run=%d status=%d signal_to_connect_us=%lld signal_to_exit_us=%lld\n", run, status,
                connect != nullptr ? static_cast<long long>((connect->t_ns - sent) / 1000) : -1LL,
                static_cast<long long>((ended - sent) / 1000));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse_options(argc, argv, o)) {
        std::fputs("usage: quodlin_bench_stop --case silent|blocked [--runs R] -- PROGRAM ARGS...\n", stderr);
        return 2;
    }
    try {
        for (int run = 0; run < o.runs; ++run)
            one_run(run, o);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "quodlin_bench_stop: %s\n", e.what());
        return 1;
    }
    return 0;
}
