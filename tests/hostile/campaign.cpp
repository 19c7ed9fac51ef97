// SPDX-License-Identifier: MIT
// The hostile reader campaign at the umockdev depth: the real binary, run
// as a user runs it, against the reader of seed after seed (sim/model's
// hostile.h), and checked for what must hold whatever the reader does:
//   1. it neither crashes nor draws a sanitizer report (the sanitizer
//      build), nor leaks (valgrind, on a sample of the seeds);
//   2. it exits 0 only when the end-of-reply report was read; otherwise
//      with the status of what the reader did, or by the stop signal;
//   3. stdout is exactly the reports the reader delivered, zero-filled to
//      8 bytes, in order, each once, each a whole line;
//   4. an interface it claimed is released and then re-attached;
//   5. it ends after the reader's last answer or its unplug, or after the
//      first stop signal the runner sends a silent or endless reader; a
//      guard only catches a hang, and the times are reported, not asserted;
//   6. no other reader is opened, let alone written to.
// Every third seed runs with --json: its report objects must then be those
// lines, and its one end object last must carry the status the run ended
// with and stderr, message by message.
//
//   hostile_campaign [--first SEED] [--count N] [--jobs J] [--valgrind-every K] [--guard S]
//                    [--path usbfs|hidraw|both] [--together K] [--verbose]
//   hostile_campaign --show SEED...
//   hostile_campaign --guest-cases FIRST COUNT [--hidraw]
// Each seed runs through usbfs and through the hidraw node (--hidraw), or
// the one path given; with --together K (2 or 3), K runs at once at the
// seed's reader, taking both paths in turn, checked for what holds whoever
// meets the reader's faults (run_seed_together). Prints one line per failing run with its scenario and
// what broke, then the figures and the command line that replays the first
// failing seed (--first SEED --count 1, with the same --path and --together). Exit status 0 when
// every seed passed, 1 otherwise, 2 for a usage error.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cases.h"
#include "hostile.h"
#include "serial_text.h"
#include "spaced_hex.h"
#include "strict_json.h"
#include "umockdev_testbed.h"

namespace {

using blackbox::lines_of;
using blackbox::NAK_LINE;
using model::Bytes;
using model::Ending;
using model::Fate;
using model::Hostile;

struct Options {
    std::uint64_t first = 1;
    std::uint64_t count = 100;
    int jobs = 1;
    int valgrind_every = 0;
    int guard_s = 60;
    bool verbose = false;
    bool usbfs = true;   // run each seed through usbfs
    bool hidraw = true;  // and through the hidraw node (--hidraw)
    int together = 1;    // runs started at once at each seed's reader
};

// What the tool must do with a seed's reader, worked out from the script
// alone.
struct Expected {
    bool by_signal = false;
    int status = 0;
    std::string err;
    std::vector<Bytes> writes;     // SET_REPORT payloads, in order
    std::vector<Bytes> lines;      // reports printed (all of them unless endless)
    bool driver_back = true;       // usbhid holds interface 0 afterwards
};

constexpr int PIPE = 247;      // LIBUSB_ERROR_PIPE, -9
constexpr int NO_DEVICE = 252; // LIBUSB_ERROR_NO_DEVICE, -4
constexpr int NOT_FOUND = -5;  // LIBUSB_ERROR_NOT_FOUND: no driver took it back

Bytes zero_filled(Bytes r)
{
    r.resize(8, 0);
    return r;
}

// A device with no HID driver bound has no hidraw node.
bool has_hidraw_node(const Hostile &h) { return h.driver == model::Driver::Bound; }

// The command as the reader should receive it: the check byte in its last
// byte, in chunks of at most 8.
std::vector<Bytes> command_chunks(const Hostile &h)
{
    Bytes cmd = h.command;
    std::uint8_t x = 0;
    for (std::size_t i = 0; i + 1 < cmd.size(); ++i)
        x = static_cast<std::uint8_t>(x ^ cmd[i]);
    if (!cmd.empty())
        cmd.back() = x;
    std::vector<Bytes> out;
    for (std::size_t i = 0; 8 * i < cmd.size(); ++i)
        out.emplace_back(cmd.begin() + static_cast<long>(8 * i),
                         cmd.begin() + static_cast<long>(std::min(8 * i + 8, cmd.size())));
    return out;
}

Expected expect(const Hostile &h, bool hidraw)
{
    Expected e;
    if (hidraw && !has_hidraw_node(h)) {
        e.status = NO_DEVICE;
        e.err = "No hidraw node for " + h.name(h.target) + "\n";
        e.driver_back = false;  // and none is bound afterwards either
        return e;
    }
    e.writes = command_chunks(h);
    if (h.write_fails_at >= 0)
        e.writes.resize(static_cast<std::size_t>(h.write_fails_at) + 1);

    // What the reader did to the exchange: a failed transfer's status and
    // message, or the stop.
    Fate fate = Fate::Answer;
    bool writing = h.write_fails_at >= 0;
    if (writing) {
        fate = h.write_fate;
    } else {
        for (const Bytes &r : h.reports)
            e.lines.push_back(zero_filled(r));
        switch (h.ending) {
        case Ending::EndOfReply: break;
        case Ending::Stall: fate = Fate::Stall; break;
        case Ending::Gone: fate = Fate::Gone; break;
        case Ending::Silent:
        case Ending::Endless: fate = Fate::Silent; break;
        }
    }
    int sent = 0;
    const std::string failed = writing ? "fail to write data.\n" : "fail to read data.\n";
    if (fate == Fate::Stall) {
        sent = PIPE;
        e.err = failed;
    } else if (fate == Fate::Gone) {
        sent = NO_DEVICE;
        e.err = failed;
    } else if (fate == Fate::Silent) {
        e.by_signal = true;
    }
    // Through hidraw the driver keeps the interface: nothing to give back.
    int back = 0;
    if (hidraw)
        back = 0;
    else if (fate == Fate::Gone)
        back = -4;
    else if (h.driver == model::Driver::None)
        back = NOT_FOUND;
    if (back < 0)
        e.err += "Fail to re-attach kernel driver with code " + std::to_string(back);
    e.driver_back = (hidraw || fate != Fate::Gone) && h.driver != model::Driver::None;
    e.status = sent != 0 ? sent : back & 0xff;
    return e;
}

std::string list(const std::vector<Bytes> &v)
{
    std::string s;
    for (const Bytes &b : v)
        s += "[" + model::spaced_hex(b) + "]";
    return s.empty() ? "none" : s;
}

// Kills the child with SIGKILL if it is still there when the guard runs out.
class Guard {
public:
    Guard(pid_t pid, std::chrono::seconds limit) : thread_([this, pid, limit] { watch(pid, limit); }) {}
    ~Guard()
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
    bool fired() const { return fired_; }

private:
    void watch(pid_t pid, std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            fired_ = true;
            ::kill(pid, SIGKILL);
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

// Whether an interface the trace shows taken was released (or its claim
// dropped with the tool's file) and then re-attached; says why not.
bool handed_back(const model::Trace &t, std::string &why)
{
    const std::vector<std::string> calls = t.calls();
    auto find_from = [&](std::size_t from, const std::string &name) {
        for (std::size_t i = from; i < calls.size(); ++i)
            if (calls[i].rfind(name + "=", 0) == 0)
                return i;
        return calls.size();
    };
    std::string all;
    for (const std::string &c : calls)
        all += " " + c;
    const std::size_t claim = find_from(0, "claim");
    const std::size_t detach = find_from(0, "disconnect");
    const bool claimed = claim < calls.size() && calls[claim] == "claim=0";
    const bool detached = detach < calls.size() && calls[detach] == "disconnect=0";
    if (claimed) {
        // Released by the tool, or dropped by the kernel as its file closed.
        const std::size_t rel = std::min(find_from(claim, "release"), find_from(claim, "dropped"));
        if (rel == calls.size() || find_from(rel, "connect") == calls.size()) {
            why = "claimed, but not released and then re-attached:" + all;
            return false;
        }
    }
    if (detached && find_from(detach, "connect") == calls.size()) {
        why = "detached from its driver, never re-attached:" + all;
        return false;
    }
    return true;
}

struct Outcome {
    bool ok = true;
    std::string category;
    double end_ms = -1;  // from the last answer, the unplug or the stop signal to the exit
    std::string problems;

    // One more thing that broke.
    void add(const std::string &what)
    {
        ok = false;
        problems += "    " + what + "\n";
    }
};

// The time the reader gave its last answer: the last tool transfer's
// submit, plus the delay the script put on it.
std::int64_t last_answer_ns(const Hostile &h, const model::Trace &t)
{
    std::int64_t at = 0;
    std::size_t writes = 0, reads = 0;
    for (const model::Event &e : t.events) {
        if (e.kind != model::EventKind::Control)
            continue;
        const model::Request r = model::classify(e.setup);
        int delay = 0;
        if (r == model::Request::SetReport) {
            delay = writes < h.write_delay_ms.size() && static_cast<int>(writes) != h.write_fails_at
                        ? h.write_delay_ms[writes]
                        : 0;
            ++writes;
        } else if (r == model::Request::GetReport) {
            // Past the reports only a stall at the end of the script is late.
            const bool late = reads < h.reports.size() || (h.ending == Ending::Stall && !h.stall_by_fault);
            delay = late && reads < h.read_delay_ms.size() ? h.read_delay_ms[reads] : 0;
            ++reads;
        } else {
            continue;
        }
        at = e.t_ns + std::int64_t{delay} * 1000000;
    }
    return at;
}

// The lines a --json run's report objects stand for, with what is wrong
// with its objects said through problem: each line a report object, then
// the end object, last, with the status the run ended with (128 + the
// signal that ended it) and the messages stderr carried. A run the guard
// killed has no end object to look for.
template <typename Problem>
std::string lines_of_json(const blackbox::RunResult &r, bool hung, Problem problem)
{
    std::vector<strict_json::Value> objects;
    try {
        objects = strict_json::parse_lines(r.out);
    } catch (const std::exception &e) {
        problem(std::string("stdout is not JSON Lines: ") + e.what());
        return r.out;
    }
    std::string lines;
    std::size_t reports = objects.size();
    if (!hung) {
        if (objects.empty() || objects.back().kind != strict_json::Value::Kind::Object ||
            objects.back().keys() != std::vector<std::string>{"type", "reader", "status", "messages"} ||
            objects.back().at("type").text != "end") {
            problem("no end object last: [" + r.out.substr(0, 600) + "]");
            return lines;
        }
        --reports;
        const strict_json::Value &end = objects.back();
        const int status = r.exited ? r.status : 128 + r.signal;
        if (end.at("status").kind != strict_json::Value::Kind::Number || end.at("status").integer() != status)
            problem("end object's status " + end.at("status").text + ", the run ended with " + std::to_string(status));
        std::string said;
        for (const strict_json::Value &m : end.at("messages").items)
            said += bytes_of_byte_form(m.text);
        if (said != r.err)
            problem("end object's messages [" + said.substr(0, 600) + "], stderr [" + r.err.substr(0, 600) + "]");
    }
    for (std::size_t i = 0; i < reports; ++i) {
        const strict_json::Value &o = objects[i];
        if (o.kind != strict_json::Value::Kind::Object ||
            o.keys() != std::vector<std::string>{"type", "reader", "report"} || o.at("type").text != "report") {
            problem("object " + std::to_string(i) + " is not a report object");
            return lines;
        }
        lines += o.at("report").text + " \n";
    }
    return lines;
}

std::string category_of(const Hostile &h)
{
    if (h.write_fails_at >= 0)
        return std::string("write ") + model::fate_name(h.write_fate);
    return model::ending_name(h.ending);
}

Outcome run_seed(std::uint64_t seed, const Options &o, bool under_valgrind, bool hidraw)
{
    const Hostile h = model::hostile(seed);
    const Expected want = expect(h, hidraw);
    model::UmockdevBus bus(h.scenario);

    blackbox::RunOptions opt;
    opt.args = h.args(bus.port_path(h.target));
    if (hidraw)
        opt.args.insert(opt.args.begin() + static_cast<long>(seed % (opt.args.size() + 1)), "--hidraw");
    const bool json = seed % 3 == 0;
    if (json)
        opt.args.insert(opt.args.begin() + static_cast<long>(seed / 3 % (opt.args.size() + 1)), "--json");
    std::string vg_log;
    if (under_valgrind) {
        char tmpl[] = "/tmp/quodlin-valgrind-XXXXXX";
        const int fd = ::mkstemp(tmpl);
        if (fd >= 0)
            ::close(fd);
        vg_log = tmpl;
        opt.program = "/usr/bin/valgrind";
        // Valgrind is here for leaks; reads of undefined memory are not
        // its to judge: umockdev writes an answer back into the caller
        // only where it changed the caller's bytes, so an answer equal to
        // what libusb's fresh buffer held stays undefined to valgrind.
        std::vector<std::string> a = {"-q", "--undef-value-errors=no", "--leak-check=full",
                                      "--show-leak-kinds=definite,indirect", "--errors-for-leak-kinds=definite,indirect",
                                      "--error-exitcode=99", "--suppressions=" QUODLIN_VALGRIND_SUPPRESSIONS,
                                      "--log-file=" + vg_log, QUODLIN_BINARY};
        a.insert(a.end(), opt.args.begin(), opt.args.end());
        opt.args = a;
    }

    std::unique_ptr<Guard> guard;
    std::int64_t t_signal = 0;
    const int guard_s = under_valgrind ? 3 * o.guard_s : o.guard_s;
    const bool silent = h.write_fate == Fate::Silent || (h.write_fails_at < 0 && h.ending == Ending::Silent);
    const bool no_node = hidraw && !has_hidraw_node(h);
    opt.on_start = [&](pid_t pid) {
        guard = std::make_unique<Guard>(pid, std::chrono::seconds(guard_s));
        if (!silent || no_node)
            return;
        // Stop the tool once it waits on the reader's silence.
        while (blackbox::still_running(pid) && !bus.trace(h.target).left_unanswered())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Let it sit in the wait a moment, as a user would.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        t_signal = model::now_ns();
        ::kill(pid, h.stop_signal);
    };
    opt.on_output = [&](pid_t pid, std::size_t lines, int) {
        if (!no_node && h.ending == Ending::Endless && h.write_fails_at < 0 && t_signal == 0 &&
            lines >= static_cast<std::size_t>(h.stop_after_lines)) {
            t_signal = model::now_ns();
            ::kill(pid, h.stop_signal);
        }
    };

    const ::testing::TestResult &harness = ::testing::UnitTest::GetInstance()->ad_hoc_test_result();
    const int harness_failures = harness.total_part_count();
    const blackbox::RunResult r = blackbox::run(bus, opt);
    const std::int64_t t_exit = model::now_ns();
    const bool hung = guard && guard->fired();
    guard.reset();

    Outcome out;
    out.category = std::string(hidraw ? "hidraw, " : "usbfs, ") + category_of(h);
    std::string &p = out.problems;
    auto problem = [&out](const std::string &what) { out.add(what); };

    const model::Trace t = bus.trace(h.target);
    if (harness.total_part_count() != harness_failures)
        problem("a process or an open file the tool left behind outlived the harness's limit");
    if (hung)
        problem("still running after " + std::to_string(guard_s) + " s: killed" +
                (t_signal != 0 ? " (the stop signal had been sent)" : ""));
    // 1 and 2: how it ended.
    if (r.exited) {
        if (under_valgrind && r.status == 99)
            problem("valgrind found errors");
        else if (want.by_signal)
            problem("exit status " + std::to_string(r.status) + ", expected death by signal " +
                    std::to_string(h.stop_signal));
        else if (r.status != want.status)
            problem("exit status " + std::to_string(r.status) + ", expected " + std::to_string(want.status));
    } else if (!hung) {
        if (!want.by_signal || r.signal != h.stop_signal)
            problem("ended by signal " + std::to_string(r.signal) +
                    (want.by_signal ? ", expected " + std::to_string(h.stop_signal)
                                    : ", expected exit status " + std::to_string(want.status)));
    }
    if (r.err.find("Sanitizer") != std::string::npos || r.err.find("runtime error:") != std::string::npos)
        problem("sanitizer report on stderr");
    if (r.err != want.err)
        problem("stderr [" + r.err.substr(0, 600) + "], expected [" + want.err + "]");
    if (under_valgrind) {
        if (FILE *f = std::fopen(vg_log.c_str(), "r")) {
            std::string log;
            std::array<char, 4096> buf{};
            std::size_t n;
            while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0)
                log.append(buf.data(), n);
            std::fclose(f);
            // Its findings are the "==PID==" lines; "--PID--" lines are its
            // own notes (a syscall it does not know, such as pidfd_open).
            std::string findings;
            for (std::size_t at = 0; at < log.size();) {
                const std::size_t nl = std::min(log.find('\n', at), log.size());
                if (log.compare(at, 2, "==") == 0)
                    findings += log.substr(at, nl - at) + "\n";
                at = nl + 1;
            }
            if (!findings.empty())
                problem("valgrind: " + findings.substr(0, 2000));
        }
        ::unlink(vg_log.c_str());
    }

    // 3: stdout is what the reader delivered, and what its script says.
    const std::string printed = json ? lines_of_json(r, hung, problem) : r.out;
    std::vector<Bytes> delivered;
    for (const Bytes &g : t.get_reports())
        delivered.push_back(zero_filled(g));
    if (printed != lines_of(delivered))
        problem("stdout is not the reports delivered (" + std::to_string(delivered.size()) + "): [" +
                printed.substr(0, 600) + "]");
    if (!no_node && h.ending == Ending::Endless && h.write_fails_at < 0) {
        std::vector<Bytes> script = want.lines;
        const std::size_t n = std::count(printed.begin(), printed.end(), '\n');
        for (std::size_t i = script.size(); i < n; ++i)
            script.push_back(model::filler_report(static_cast<int>(i)).bytes);
        script.resize(std::max(n, script.size()));
        script.resize(n);
        if (printed != lines_of(script))
            problem("stdout is not the start of the endless reply: [" + printed.substr(0, 600) + "]");
        if (n < static_cast<std::size_t>(h.stop_after_lines) && !hung)
            problem("only " + std::to_string(n) + " lines before the stop, which came after " +
                    std::to_string(h.stop_after_lines));
    } else if (printed != lines_of(want.lines)) {
        problem("stdout [" + printed.substr(0, 600) + "], expected [" + lines_of(want.lines) + "]");
    }
    if (t.set_reports() != want.writes)
        problem("the reader received " + list(t.set_reports()) + ", expected " + list(want.writes));
    if (h.write_fails_at >= 0 && t.first(model::EventKind::Control, model::HID_GET_REPORT) != nullptr)
        problem("read after a failed write");
    if (hidraw) {
        // The interface stays with its driver: usbfs is never opened.
        for (const std::string &c : t.calls())
            if (c.rfind("hidraw_", 0) != 0)
                problem("through hidraw, yet " + c);
    }

    // 4: the interface handed back.
    std::string why;
    if (!handed_back(t, why))
        problem(why);
    const std::string driver = bus.driver_now(h.target);
    if (want.driver_back && driver != "usbhid" && !hung)
        problem("interface 0 driven by '" + driver + "' afterwards, expected usbhid");

    // 6: nothing else touched.
    for (std::size_t i = 0; i < h.scenario.devices.size(); ++i) {
        if (i == h.target)
            continue;
        const model::Trace other = bus.trace(i);
        if (!other.events.empty())
            problem("reader " + std::to_string(i) + " was opened: " + blackbox::describe(other));
    }
    if (!bus.unknown_requests().empty())
        problem("ioctls the simulated node does not know");

    // 5: the end time, as a figure.
    const std::int64_t from = t_signal != 0 ? t_signal : last_answer_ns(h, t);
    if (from > 0 && !hung)
        out.end_ms = static_cast<double>(t_exit - from) / 1e6;
    if (!out.ok)
        p = model::describe(h) + "  " + blackbox::describe(r) + "\n  trace:\n" + blackbox::describe(t) + "  problems:\n" + p;
    return out;
}

// One exchange as the reader saw it: the SET_REPORT payloads, then the
// reports it delivered (a GET_REPORT taken back before its answer was not).
struct SeenExchange {
    int client = 0;
    std::vector<Bytes> writes;
    std::vector<Bytes> delivered;
    std::int64_t first_ns = 0;  // its first transfer and its last
    std::int64_t last_ns = 0;
};

// The reader's Feature transfers cut into exchanges: a SET_REPORT after a
// GET_REPORT or after a SET_REPORT that failed (which ends its exchange),
// or through another file, starts the next.
std::vector<SeenExchange> exchanges_of(const model::Trace &t)
{
    std::vector<SeenExchange> out;
    bool reading = false;
    bool write_failed = false;
    bool last_given = false;
    for (const model::Event &e : t.events) {
        if (e.kind == model::EventKind::Discard && last_given && !out.empty()) {
            out.back().delivered.pop_back();
            last_given = false;
            continue;
        }
        if (e.kind != model::EventKind::Control)
            continue;
        const model::Request r = model::classify(e.setup);
        if (r != model::Request::SetReport && r != model::Request::GetReport)
            continue;
        const bool set = r == model::Request::SetReport;
        if (out.empty() || out.back().client != e.client || (set && (reading || write_failed))) {
            out.push_back({e.client, {}, {}, e.t_ns, e.t_ns});
            reading = false;
        }
        out.back().last_ns = e.t_ns;
        last_given = false;
        write_failed = set && e.result != 0;
        if (set) {
            out.back().writes.push_back(e.data);
        } else {
            reading = true;
            if (e.result == 0) {
                out.back().delivered.push_back(zero_filled(e.data));
                last_given = true;
            }
        }
    }
    return out;
}

// Two or three runs at once at the seed's reader, through both paths in
// turn. The reader's faults fall on whichever exchange meets them, so what
// each run ends with is not known beforehand; what must hold is checked:
// every exchange whole and one after another, every run's stdout exactly
// the reports one exchange delivered, an exit status 0 only after the
// end-of-reply report, the interface handed back after each claim, the
// stop signal (sent to all once the reader falls silent or one run has
// printed enough of an endless reply) ending each run it reached, no
// sanitizer report, no other reader touched.
Outcome run_seed_together(std::uint64_t seed, const Options &o)
{
    const Hostile h = model::hostile(seed);
    model::UmockdevBus bus(h.scenario);
    const std::size_t k = static_cast<std::size_t>(o.together);
    const bool silent = h.write_fate == Fate::Silent || (h.write_fails_at < 0 && h.ending == Ending::Silent);
    const bool endless = h.ending == Ending::Endless && h.write_fails_at < 0;

    std::vector<bool> hidraw(k);
    std::vector<blackbox::RunOptions> opts(k);
    std::vector<pid_t> pids(k, -1);
    std::vector<std::unique_ptr<Guard>> guards(k);
    bool stop_sent = false;
    auto stop_all = [&] {
        if (stop_sent)
            return;
        stop_sent = true;
        for (const pid_t p : pids)
            if (p > 0 && blackbox::still_running(p))
                ::kill(p, h.stop_signal);
    };
    // Each run may wait for the others' turns before its own.
    const int guard_s = o.guard_s * static_cast<int>(k);
    for (std::size_t i = 0; i < k; ++i) {
        hidraw[i] = o.usbfs && o.hidraw ? (seed + i) % 2 == 1 : o.hidraw;
        opts[i].args = h.args(bus.port_path(h.target));
        if (hidraw[i])
            opts[i].args.insert(opts[i].args.begin() + static_cast<long>((seed + i) % (opts[i].args.size() + 1)),
                                "--hidraw");
        opts[i].on_start = [&, i](pid_t pid) {
            pids[i] = pid;
            guards[i] = std::make_unique<Guard>(pid, std::chrono::seconds(guard_s));
            if (i + 1 < k || !silent)
                return;
            // All have started: stop them once the reader leaves one waiting.
            const auto any_running = [&] {
                return std::any_of(pids.begin(), pids.end(), [](pid_t p) { return p > 0 && blackbox::still_running(p); });
            };
            while (any_running() && !bus.trace(h.target).left_unanswered())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stop_all();
        };
        opts[i].on_output = [&](pid_t, std::size_t lines, int) {
            if (endless && lines >= static_cast<std::size_t>(h.stop_after_lines) &&
                std::all_of(pids.begin(), pids.end(), [](pid_t p) { return p > 0; }))
                stop_all();
        };
    }

    const ::testing::TestResult &harness = ::testing::UnitTest::GetInstance()->ad_hoc_test_result();
    const int harness_failures = harness.total_part_count();
    const blackbox::Together all = blackbox::run_together(bus, opts);
    bool hung = false;
    for (std::unique_ptr<Guard> &g : guards) {
        hung = hung || (g && g->fired());
        g.reset();
    }

    Outcome out;
    out.category = "together " + std::to_string(k) + ", " + category_of(h);
    std::string &p = out.problems;
    auto problem = [&out](const std::string &what) { out.add(what); };
    const model::Trace t = bus.trace(h.target);
    if (harness.total_part_count() != harness_failures)
        problem("a process or an open file the runs left behind outlived the harness's limit");
    if (hung)
        problem("a run still running after " + std::to_string(guard_s) + " s: killed");

    std::vector<std::string> printed;
    for (std::size_t i = 0; i < k; ++i) {
        const blackbox::RunResult &r = all.runs[i];
        const std::string who = "run " + std::to_string(i) + (hidraw[i] ? " (hidraw)" : " (usbfs)") + ": ";
        if (r.err.find("Sanitizer") != std::string::npos || r.err.find("runtime error:") != std::string::npos)
            problem(who + "sanitizer report on stderr");
        if (r.exited && r.status == 0 && (r.out.size() < NAK_LINE.size() ||
                                          r.out.compare(r.out.size() - NAK_LINE.size(), NAK_LINE.size(), NAK_LINE) != 0))
            problem(who + "exit status 0 without the end-of-reply report");
        if (!r.exited && !hung && (!stop_sent || r.signal != h.stop_signal))
            problem(who + "ended by signal " + std::to_string(r.signal));
        if (r.exited && r.status == 250 && r.err != "Device busy: " + h.name(h.target) + "\n")
            problem(who + "status 250 with [" + r.err + "]");
        if (!r.out.empty() && r.out.back() != '\n')
            problem(who + "stdout ends in the middle of a line");
        if (!r.out.empty())
            printed.push_back(r.out);
    }

    // Each exchange whole: the command (or the part of it before a write
    // failed) and then its reply, and every run's stdout one exchange's.
    const std::vector<Bytes> chunks = command_chunks(h);
    std::vector<std::string> given;
    const std::vector<SeenExchange> exchanges = exchanges_of(t);
    for (const SeenExchange &x : exchanges) {
        const bool prefix = x.writes.size() <= chunks.size() && std::equal(x.writes.begin(), x.writes.end(), chunks.begin());
        if (!prefix || (x.writes.size() < chunks.size() && !x.delivered.empty()))
            problem("an exchange through file " + std::to_string(x.client) + " was not whole: it wrote " +
                    list(x.writes) + ", the command is " + list(chunks));
        if (!x.delivered.empty())
            given.push_back(lines_of(x.delivered));
    }
    std::sort(printed.begin(), printed.end());
    std::sort(given.begin(), given.end());
    if (printed != given)
        problem("the runs printed " + std::to_string(printed.size()) + " replies that are not the " +
                std::to_string(given.size()) + " the exchanges delivered");

    // Each claim handed back, and the turns one after another: over usbfs
    // from the driver query to the re-attach, through hidraw (whose files
    // the trace does not tell apart) an exchange's transfers.
    std::vector<std::pair<std::int64_t, std::int64_t>> turns;
    for (const int c : t.clients()) {
        const model::Trace mine = t.of_client(c);
        std::string why;
        if (!handed_back(mine, why))
            problem("file " + std::to_string(c) + ": " + why);
        const model::Event *query = mine.first(model::EventKind::GetDriver);
        const model::Event *claim = mine.first(model::EventKind::Claim);
        const model::Event *back = mine.last(model::EventKind::Connect);
        if (query != nullptr && claim != nullptr)
            turns.emplace_back(query->t_ns, back != nullptr ? back->t_ns : mine.events.back().t_ns);
    }
    for (const SeenExchange &x : exchanges)
        if (x.client == 0)
            turns.emplace_back(x.first_ns, x.last_ns);
    std::sort(turns.begin(), turns.end());
    for (std::size_t i = 1; i < turns.size(); ++i)
        if (turns[i].first <= turns[i - 1].second)
            problem("a turn began before the one before it had ended");
    if (expect(h, false).driver_back && expect(h, true).driver_back && !hung && bus.driver_now(h.target) != "usbhid")
        problem("interface 0 driven by '" + bus.driver_now(h.target) + "' afterwards, expected usbhid");

    for (std::size_t i = 0; i < h.scenario.devices.size(); ++i)
        if (i != h.target && !bus.trace(i).events.empty())
            problem("reader " + std::to_string(i) + " was opened: " + blackbox::describe(bus.trace(i)));
    if (!bus.unknown_requests().empty())
        problem("ioctls the simulated node does not know");
    if (!out.ok) {
        std::string runs;
        for (const blackbox::RunResult &r : all.runs)
            runs += "  " + blackbox::describe(r) + "\n";
        p = model::describe(h) + runs + "  trace:\n" + blackbox::describe(t) + "  problems:\n" + p;
    }
    return out;
}

// A worker's report of one seed, one line on the parent's pipe:
//   R <seed> <ok> <end_ms> <category>
// and for a failing seed its text, each line after "| ".
void report(int fd, std::uint64_t seed, const Outcome &o)
{
    std::string s = "R " + std::to_string(seed) + " " + (o.ok ? "1" : "0") + " " + std::to_string(o.end_ms) + " " +
                    o.category + "\n";
    std::size_t at = 0;
    while (at < o.problems.size()) {
        const std::size_t nl = o.problems.find('\n', at);
        const std::size_t end = nl == std::string::npos ? o.problems.size() : nl;
        s += "| " + o.problems.substr(at, end - at) + "\n";
        at = end + 1;
    }
    for (std::size_t off = 0; off < s.size();) {
        const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        off += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void worker(int fd, int index, const Options &o)
{
    for (std::uint64_t i = static_cast<std::uint64_t>(index); i < o.count; i += static_cast<std::uint64_t>(o.jobs)) {
        const std::uint64_t seed = o.first + i;
        const bool vg = o.valgrind_every > 0 && seed % static_cast<std::uint64_t>(o.valgrind_every) == 0;
        for (const bool hidraw : {false, true}) {
            // Runs together take both paths in one go.
            if (!(hidraw ? o.hidraw : o.usbfs) || (o.together > 1 && hidraw && o.usbfs))
                continue;
            // Each run in a process of its own: a testbed leaves descriptors
            // behind (umockdev's ptys), which would pile up over thousands.
            const pid_t pid = ::fork();
            if (pid == 0) {
                Outcome out;
                try {
                    out = o.together > 1 ? run_seed_together(seed, o) : run_seed(seed, o, vg, hidraw);
                } catch (const std::exception &e) {
                    out.ok = false;
                    out.category = "runner error";
                    out.problems = model::describe(model::hostile(seed)) + "    " + e.what() + "\n";
                }
                report(fd, seed, out);
                std::fflush(nullptr);
                ::_exit(0);
            }
            int st = 0;
            if (pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
                Outcome out;
                out.ok = false;
                out.category = "runner error";
                out.problems = model::describe(model::hostile(seed)) + "    the run's process did not end well\n";
                report(fd, seed, out);
            }
        }
    }
    ::_exit(0);
}

struct Figures {
    std::size_t seeds = 0, failed = 0;
    std::map<std::string, std::vector<double>> times;  // by category
    std::vector<std::pair<std::uint64_t, std::string>> failing;  // seed, path
};

double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

void take_line(const std::string &line, Figures &f, const Options &o)
{
    if (line.rfind("| ", 0) == 0) {
        std::printf("%s\n", line.c_str() + 2);
        return;
    }
    unsigned long long seed = 0;
    int ok = 0;
    double ms = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "R %llu %d %lf %n", &seed, &ok, &ms, &used) < 3)
        return;
    const std::string cat = line.substr(static_cast<std::size_t>(used));
    ++f.seeds;
    if (ok == 0) {
        ++f.failed;
        f.failing.emplace_back(seed, cat.substr(0, cat.find(',')));
        std::printf("FAIL seed %llu (%s)\n", seed, cat.c_str());
    } else if (o.verbose) {
        std::printf("ok   seed %llu (%s) %.1f ms\n", seed, cat.c_str(), ms);
    }
    if (ms >= 0)
        f.times[cat].push_back(ms);
    std::fflush(stdout);
}

// ---- The guest depth -------------------------------------------------------
//
// The same seeds in a QEMU guest (tests/vm/run --hostile): the guest's own
// kernel binds usbhid and keeps the interface, so a seed fits there when its
// reader's driver is bound and it is not unplugged mid-exchange; several
// readers are told apart by name there, since the guest's list order is its
// own. For each fitting seed this writes a case of tests/vm/cases.sh's kind,
// through usbfs or (--hidraw) through the hidraw node.

bool fits_guest(const Hostile &h)
{
    const bool gone = h.write_fate == Fate::Gone || (h.write_fails_at < 0 && h.ending == Ending::Gone);
    return h.driver == model::Driver::Bound && !gone;
}

const char *signal_name(int sig)
{
    switch (sig) {
    case SIGINT: return "INT";
    case SIGTERM: return "TERM";
    case SIGHUP: return "HUP";
    }
    return "INT";
}

std::string payloads(const std::vector<Bytes> &writes)
{
    std::string s;
    for (const Bytes &w : writes)
        s += (s.empty() ? "" : ";") + model::spaced_hex(w);
    return s;
}

int guest_cases(std::uint64_t first, std::uint64_t count, bool hidraw)
{
    std::string names;
    std::uint64_t taken = 0;
    for (std::uint64_t seed = first; taken < count; ++seed) {
        Hostile h = model::hostile(seed);
        if (!fits_guest(h))
            continue;
        ++taken;
        const bool several = h.scenario.devices.size() > 1;
        const Expected want = expect(h, hidraw);
        const std::string c = (hidraw ? "hr" : "h") + std::to_string(seed);
        names += " " + c;
        std::printf("\n# seed %llu, %s\n", static_cast<unsigned long long>(seed), category_of(h).c_str());
        std::printf("device_%s=hostile:%llu\n", c.c_str(), static_cast<unsigned long long>(seed));
        std::printf("case_%s() {\n    t=$(reader_on_channel %zu)\n", c.c_str(), h.target);
        // The guest knows the target's port path and serial number as its
        // kernel gives them: its sysfs name, and its serial written as
        // --long writes it.
        std::string cmdline = hidraw ? " --hidraw" : "";
        if (h.by_port)
            cmdline += " \"--port=$t\"";
        if (h.by_serial)
            cmdline += " \"--serial=$(long_value \"$(serial_of \"$t\")\")\"";
        for (const std::string &a : h.args(""))
            if (a.rfind("-d", 0) != 0 && a.rfind("--port=", 0) != 0 && a.rfind("--serial=", 0) != 0)
                cmdline += " '" + a + "'";
        const std::string select = several || h.by_name ? " \"-d$(name_of \"$t\")\"" : "";
        const bool silent = h.write_fate == Fate::Silent || (h.write_fails_at < 0 && h.ending == Ending::Silent);
        if (silent || (h.write_fails_at < 0 && h.ending == Ending::Endless)) {
            // Silent: stop once the reports before the silence are out and
            // the reader has had ample time to reach it.
            int stop_lines = h.stop_after_lines, delay_ms = 0;
            if (silent) {
                stop_lines = static_cast<int>(h.reports.size());
                delay_ms = 1500 + (h.write_fails_at < 0 ? 500 : 0);
                for (int d : h.write_delay_ms)
                    delay_ms += d;
                for (int d : h.read_delay_ms)
                    delay_ms += d;
            }
            std::printf("    STOP_SIG=%s STOP_DELAY_MS=%d\n", signal_name(h.stop_signal), delay_ms);
            std::printf("    tool_interrupted %d%s%s\n", stop_lines, select.c_str(), cmdline.c_str());
            std::printf("    STOP_SIG= STOP_DELAY_MS=\n");
            std::printf("    expect_status %d\n", 128 + h.stop_signal);
        } else {
            std::printf("    tool%s%s\n", select.c_str(), cmdline.c_str());
            std::printf("    expect_status %d\n", want.status);
        }
        if (h.write_fails_at < 0 && h.ending == Ending::Endless)
            std::printf("    expect_reply_then_filler %d '%s'\n", h.stop_after_lines, lines_of(want.lines).c_str());
        else
            std::printf("    expect_stdout '%s'\n", lines_of(want.lines).c_str());
        std::printf("    expect_stderr '%s'\n", want.err.c_str());
        if (hidraw)
            std::printf("    expect_untouched\n");
        else if (h.write_fails_at >= 0 && !silent)
            std::printf("    expect_given_back \"$t\"\n");
        else
            std::printf("    expect_claimed_and_back \"$t\"\n");
        if (several && !hidraw)
            std::printf("    expect_untouched $(others_than \"$t\")\n");
        std::printf("    expect_received %zu '%s'\n}\n", h.target, payloads(want.writes).c_str());
    }
    std::printf("\nHOSTILE_CASES=\"%s\"\n", names.empty() ? "" : names.c_str() + 1);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int usage()
{
    std::fputs("usage: hostile_campaign [--first SEED] [--count N] [--jobs J] [--valgrind-every K] [--guard S] "
               "[--path usbfs|hidraw|both] [--together K] [--verbose]\n       hostile_campaign --show SEED...\n"
               "       hostile_campaign --guest-cases FIRST COUNT [--hidraw]\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    std::vector<std::uint64_t> show;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has = i + 1 < argc;
        if (a == "--first" && has)
            o.first = std::strtoull(argv[++i], nullptr, 0);
        else if (a == "--count" && has)
            o.count = std::strtoull(argv[++i], nullptr, 0);
        else if (a == "--jobs" && has)
            o.jobs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--valgrind-every" && has)
            o.valgrind_every = std::atoi(argv[++i]);
        else if (a == "--guard" && has)
            o.guard_s = std::max(1, std::atoi(argv[++i]));
        else if (a == "--verbose")
            o.verbose = true;
        else if (a == "--together" && has)
            o.together = std::max(1, std::min(3, std::atoi(argv[++i])));
        else if (a == "--path" && has) {
            const std::string p = argv[++i];
            o.usbfs = p == "usbfs" || p == "both";
            o.hidraw = p == "hidraw" || p == "both";
            if (!o.usbfs && !o.hidraw)
                return usage();
        }
        else if (a == "--guest-cases" && i + 2 < argc) {
            const std::uint64_t first = std::strtoull(argv[i + 1], nullptr, 0);
            const std::uint64_t n = std::strtoull(argv[i + 2], nullptr, 0);
            const bool hidraw = i + 3 < argc && std::string(argv[i + 3]) == "--hidraw";
            return guest_cases(first, n, hidraw);
        } else if (a == "--show") {
            while (i + 1 < argc)
                show.push_back(std::strtoull(argv[++i], nullptr, 0));
        } else
            return usage();
    }
    if (!show.empty()) {
        for (std::uint64_t s : show)
            std::fputs(model::describe(model::hostile(s)).c_str(), stdout);
        return 0;
    }
#ifdef QUODLIN_SANITIZED
    // Valgrind cannot run a binary built with AddressSanitizer; the
    // sanitizers watch every seed instead.
    o.valgrind_every = 0;
#endif
    if (o.valgrind_every > 0 && ::access("/usr/bin/valgrind", X_OK) != 0) {
        std::fprintf(stderr, "hostile_campaign: no /usr/bin/valgrind (Debian package valgrind)\n");
        return 2;
    }

    // Workers are forked before any thread or testbed exists here.
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<int> fds;
    std::vector<pid_t> pids;
    for (int j = 0; j < o.jobs; ++j) {
        int p[2];
        if (::pipe(p) != 0)
            return 1;
        const pid_t pid = ::fork();
        if (pid < 0)
            return 1;
        if (pid == 0) {
            ::close(p[0]);
            for (int fd : fds)
                ::close(fd);
            worker(p[1], j, o);
        }
        ::close(p[1]);
        fds.push_back(p[0]);
        pids.push_back(pid);
    }

    Figures f;
    std::vector<std::string> partial(fds.size());
    std::size_t open = fds.size();
    while (open > 0) {
        std::vector<pollfd> pfd;
        for (int fd : fds)
            pfd.push_back({fd, POLLIN, 0});
        if (::poll(pfd.data(), pfd.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        for (std::size_t j = 0; j < pfd.size(); ++j) {
            if (fds[j] < 0 || pfd[j].revents == 0)
                continue;
            std::array<char, 8192> buf{};
            const ssize_t n = ::read(fds[j], buf.data(), buf.size());
            if (n <= 0) {
                ::close(fds[j]);
                fds[j] = -1;
                --open;
                continue;
            }
            partial[j].append(buf.data(), static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = partial[j].find('\n')) != std::string::npos) {
                take_line(partial[j].substr(0, nl), f, o);
                partial[j].erase(0, nl + 1);
            }
        }
    }
    bool workers_ok = true;
    for (pid_t pid : pids) {
        int st = 0;
        ::waitpid(pid, &st, 0);
        workers_ok = workers_ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::printf("\n%llu seeds (%llu..%llu), %zu runs (%s), %zu failed, in %.1f s with %d jobs%s\n",
                static_cast<unsigned long long>(o.count), static_cast<unsigned long long>(o.first),
                static_cast<unsigned long long>(o.first + o.count - 1), f.seeds,
                o.usbfs && o.hidraw ? "usbfs and hidraw" : o.usbfs ? "usbfs" : "hidraw", f.failed, secs, o.jobs,
                o.valgrind_every > 0 ? "" : ", no valgrind sample");
    if (o.valgrind_every > 0)
        std::printf("valgrind on every seed divisible by %d\n", o.valgrind_every);
    std::printf("end times in ms (from the last answer, the unplug or the stop signal to the exit):\n");
    std::printf("  %-36s %6s %8s %8s %8s %8s\n", "path, how the reader ended", "runs", "median", "p90", "p99", "max");
    for (const auto &[cat, v] : f.times)
        std::printf("  %-36s %6zu %8.1f %8.1f %8.1f %8.1f\n", cat.c_str(), v.size(), percentile(v, 0.5),
                    percentile(v, 0.9), percentile(v, 0.99), percentile(v, 1.0));
    if (!f.failing.empty()) {
        std::sort(f.failing.begin(), f.failing.end());
        std::printf("failing seeds:");
        for (std::size_t i = 0; i < f.failing.size() && i < 50; ++i)
            std::printf(" %llu/%s", static_cast<unsigned long long>(f.failing[i].first), f.failing[i].second.c_str());
        std::printf("%s\n", f.failing.size() > 50 ? " ..." : "");
        // What the replay needs besides the seed: the path a run takes, how
        // many runs meet at the reader, and valgrind if the seed had it.
        const auto &[seed, path] = f.failing.front();
        std::string how;
        if (o.usbfs != o.hidraw)
            how += o.usbfs ? " --path usbfs" : " --path hidraw";
        else if (o.together == 1 && (path == "usbfs" || path == "hidraw"))
            how += " --path " + path;
        if (o.together > 1)
            how += " --together " + std::to_string(o.together);
        if (o.valgrind_every > 0 && seed % static_cast<std::uint64_t>(o.valgrind_every) == 0)
            how += " --valgrind-every " + std::to_string(o.valgrind_every);
        std::printf("replay the first: hostile_campaign --first %llu --count 1%s\n",
                    static_cast<unsigned long long>(seed), how.c_str());
    }
    const std::uint64_t runs = o.together > 1 ? o.count : o.count * ((o.usbfs ? 1 : 0) + (o.hidraw ? 1 : 0));
    const bool all = f.seeds == runs && workers_ok;
    if (!all)
        std::printf("only %zu of %llu runs reported\n", f.seeds, static_cast<unsigned long long>(runs));
    return f.failed == 0 && all ? 0 : 1;
}
