// SPDX-License-Identifier: MIT
#include "harness.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char **environ;

namespace blackbox {

const char *const LIBRARY_CALLER = QUODLIN_LIBRARY_CALLER;
const char *const THREAD_CALLER = QUODLIN_THREAD_CALLER;

namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

void make_pipe(Fd &r, Fd &w)
{
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    r.fd = p[0];
    w.fd = p[1];
}

bool drop_from_env(const char *entry)
{
    // The child gets exactly the preload and libusb settings a case means.
    static const char *const dropped[] = {"LD_PRELOAD=", "UMOCKDEV_DIR=", "LIBUSB_DEBUG=", "QUODLIN_INTERPOSE_",
                                          "QUODLIN_WATCH="};
    for (const char *d : dropped)
        if (std::strncmp(entry, d, std::strlen(d)) == 0)
            return true;
    return false;
}

std::vector<std::string> child_env(const model::UmockdevBus &bus, const RunOptions &opt)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
        if (!drop_from_env(*e))
            env.emplace_back(*e);
    env.push_back("UMOCKDEV_DIR=" + bus.root_dir());
    std::string preload = QUODLIN_PRELOAD;
    if (!opt.interpose_fail.empty()) {
        // In front of the testbed's own preload, so that it sees the paths
        // a program asks for, before the testbed redirects them; after a
        // sanitizer's runtime, which must come first.
        const std::size_t at = preload.find("libumockdev-preload");
        preload.insert(at == std::string::npos ? preload.size() : at, std::string(QUODLIN_INTERPOSER) + ":");
        env.push_back("QUODLIN_INTERPOSE_FAIL=" + opt.interpose_fail);
        env.push_back("QUODLIN_INTERPOSE_CODE=" + std::to_string(opt.interpose_code));
    }
    for (const std::string &more : opt.preloads) {
        const std::size_t at = preload.find("libumockdev-preload");
        preload.insert(at == std::string::npos ? preload.size() : at, more + ":");
    }
    env.push_back("LD_PRELOAD=" + preload);
    env.insert(env.end(), opt.env.begin(), opt.env.end());
    return env;
}

std::vector<char *> c_strings(std::vector<std::string> &v)
{
    std::vector<char *> out;
    out.reserve(v.size() + 1);
    for (std::string &s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

constexpr uid_t NOBODY = 65534;

// Fills descriptors 3 up to 3 + count with /dev/null for the program run
// next; whatever else is open at those numbers now closes on exec anyway.
void occupy_low_descriptors(int count)
{
    if (count <= 0)
        return;
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int high = null < 0 ? -1 : ::fcntl(null, F_DUPFD_CLOEXEC, 3 + count);
    for (int fd = 3; high >= 0 && fd < 3 + count; ++fd)
        if (::dup2(high, fd) != fd)
            ::_exit(126);
}

[[noreturn]] void exec_child(int in, int out, int err, const std::vector<int> &closed, int spare, const char *program,
                             char **argv, char **envp, bool as_nobody)
{
    // Die with the test rather than spin on as an orphan.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // As a shell starts a program: every signal at its default action.
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            std::signal(sig, SIG_DFL);
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
        ::_exit(126);
    for (int fd : closed)
        ::close(fd);
    occupy_low_descriptors(spare);
    if (as_nobody && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0))
        ::_exit(125);
    ::execve(program, argv, envp);
    ::_exit(127);
}

// Lets a tool run as nobody use the testbed: its top directory, where the
// emulated udev monitor (libusb starts one) makes its socket, and the
// sockets that umockdev answers ioctls on, which a client must write to.
// Device nodes keep their modes.
void open_to_nobody(const std::string &root)
{
    if (::chmod(root.c_str(), 0777) != 0)
        throw std::runtime_error("cannot open the testbed to nobody: " + std::string(std::strerror(errno)));
    const auto open_socket = [](const char *path, const struct stat *st, int, FTW *) {
        if (S_ISSOCK(st->st_mode))
            ::chmod(path, 0777);
        return 0;
    };
    ::nftw((root + "/ioctl").c_str(), open_socket, 16, FTW_PHYS);
}

std::size_t count_lines(const std::string &s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

// Generous: these only catch a process or a file that never goes.
constexpr auto LEFT_BEHIND_LIMIT = std::chrono::seconds(30);

// Waits for every process the tool left behind to end, and reaps it: the
// test is their subreaper. Returns how many there were.
int reap_left_behind()
{
    int n = 0;
    const auto until = std::chrono::steady_clock::now() + LEFT_BEHIND_LIMIT;
    for (;;) {
        const pid_t p = ::waitpid(-1, nullptr, WNOHANG);
        if (p > 0) {
            ++n;
            continue;
        }
        if (p < 0 && errno == ECHILD)
            return n;
        if (std::chrono::steady_clock::now() >= until) {
            ADD_FAILURE() << "a process the tool left behind is still running after 30 s";
            return n;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Waits until umockdev has seen every file of the bus's nodes closed, so that
// the traces are whole.
void wait_for_closes(const model::UmockdevBus &bus)
{
    const auto until = std::chrono::steady_clock::now() + LEFT_BEHIND_LIMIT;
    for (std::size_t i = 0; i < bus.devices(); ++i) {
        while (bus.open_files(i) > 0) {
            if (std::chrono::steady_clock::now() >= until) {
                ADD_FAILURE() << "a file of device " << i << " is still open after 30 s";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
}

// A fresh directory only we may use, in $TMPDIR or /tmp; the caller removes it.
std::string fresh_dir()
{
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quodlin-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    return tmpl;
}

}  // namespace

namespace {

// One run started and not yet collected: its pipes, and what it has said.
struct Child {
    const RunOptions *opt = nullptr;
    int spare_fds = 0;  // descriptors it starts with open on /dev/null
    pid_t pid = -1;
    Fd out_r, err_r;
    std::size_t next_signal = 0;
    bool ended = false;
    RunResult r;
};

void start(const model::UmockdevBus &bus, Child &c)
{
    const RunOptions &opt = *c.opt;
    const std::string program = opt.program.empty() ? QUODLIN_BINARY : opt.program;
    std::vector<std::string> args{program};
    args.insert(args.end(), opt.args.begin(), opt.args.end());
    std::vector<std::string> env = child_env(bus, opt);
    std::vector<char *> argv = c_strings(args);
    std::vector<char *> envp = c_strings(env);
    // What the tool leaves behind comes to us when its middle process ends.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    Fd in(::open(opt.stdin_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0)
        throw std::runtime_error("cannot open " + opt.stdin_path);
    Fd out_w, err_w;
    if (opt.stdout_path.empty()) {
        make_pipe(c.out_r, out_w);
        if (opt.stdout_pipe_size > 0 && ::fcntl(out_w.fd, F_SETPIPE_SZ, opt.stdout_pipe_size) < 0)
            throw std::runtime_error(std::string("F_SETPIPE_SZ: ") + std::strerror(errno));
        if (opt.stdout_nonblocking && ::fcntl(out_w.fd, F_SETFL, ::fcntl(out_w.fd, F_GETFL) | O_NONBLOCK) < 0)
            throw std::runtime_error(std::string("O_NONBLOCK: ") + std::strerror(errno));
    } else {
        out_w.fd = ::open(opt.stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
        if (out_w.fd < 0)
            throw std::runtime_error("cannot open " + opt.stdout_path);
    }
    make_pipe(c.err_r, err_w);
    if (opt.as_nobody && ::geteuid() == 0)
        open_to_nobody(bus.root_dir());

    c.pid = ::fork();
    if (c.pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (c.pid == 0)
        exec_child(in.fd, out_w.fd, err_w.fd, opt.closed_fds, c.spare_fds, program.c_str(), argv.data(), envp.data(),
                   opt.as_nobody);
    in.reset();
    out_w.reset();
    err_w.reset();
    if (opt.on_start)
        opt.on_start(c.pid);
}

// Reads what the child has for us, if anything, and acts on it.
void take_output(Child &c, const pollfd (&pfd)[2])
{
    const RunOptions &opt = *c.opt;
    std::array<char, 4096> buf{};
    for (std::size_t i = 0; i < 2; ++i) {
        if (pfd[i].fd < 0 || pfd[i].revents == 0)
            continue;
        Fd &f = i == 0 ? c.out_r : c.err_r;
        std::string &sink = i == 0 ? c.r.out : c.r.err;
        const ssize_t n = ::read(f.fd, buf.data(), buf.size());
        if (n > 0)
            sink.append(buf.data(), static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            f.reset();
    }
    const std::size_t lines = count_lines(c.r.out);
    while (c.next_signal < opt.signals_after.size() &&
           lines >= static_cast<std::size_t>(opt.signals_after[c.next_signal].first)) {
        ::kill(c.pid, opt.signals_after[c.next_signal].second);
        ++c.next_signal;
    }
    if (opt.on_output)
        opt.on_output(c.pid, lines, c.out_r.fd);
    if (opt.close_stdout_after >= 0 && c.out_r.fd >= 0 && lines >= static_cast<std::size_t>(opt.close_stdout_after))
        c.out_r.reset();
}

void wait_for(Child &c)
{
    int status = 0;
    while (::waitpid(c.pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    }
    if (WIFEXITED(status)) {
        c.r.exited = true;
        c.r.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        c.r.signal = WTERMSIG(status);
    }
    c.ended = true;
    if (c.opt->on_end)
        c.opt->on_end(c.r);
}

// Starts every run (each after its before_start), reads them all until each
// has closed its output, and collects them.
std::vector<Child> run_all(const model::UmockdevBus &bus, const std::vector<RunOptions> &opts)
{
    std::vector<Child> children(opts.size());
    for (std::size_t i = 0; i < opts.size(); ++i) {
        children[i].opt = &opts[i];
        // umockdev names the socket of a process's emulated udev monitor
        // after its descriptor number, and two processes that start libusb
        // at the same moment with it at the same number collide (libusb
        // then fails to start, LIBUSB_ERROR_OTHER). Runs started together
        // therefore open their files at numbers of their own.
        children[i].spare_fds = static_cast<int>(4 * i);
    }

    // A run starts once its before_start returns; what the runs already
    // started print waits in their pipes meanwhile.
    for (Child &c : children) {
        if (c.opt->before_start)
            c.opt->before_start();
        start(bus, c);
    }

    for (;;) {
        std::vector<pollfd> pfd;
        std::vector<Child *> whose;
        for (Child &c : children) {
            if (c.ended)
                continue;
            if (c.out_r.fd < 0 && c.err_r.fd < 0) {
                wait_for(c);
                continue;
            }
            pfd.push_back({c.out_r.fd, POLLIN, 0});
            pfd.push_back({c.err_r.fd, POLLIN, 0});
            whose.push_back(&c);
        }
        if (whose.empty())
            break;
        if (::poll(pfd.data(), pfd.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        for (std::size_t k = 0; k < whose.size(); ++k) {
            const pollfd two[2] = {pfd[2 * k], pfd[2 * k + 1]};
            take_output(*whose[k], two);
        }
    }
    return children;
}

// What every run ends with: nothing the tools left behind still running,
// every node closed, and no opener but the runs themselves (and a watcher
// where one is allowed to act).
int finish_runs(const model::UmockdevBus &bus, const std::vector<RunOptions> &opts)
{
    const int left_behind = reap_left_behind();
    wait_for_closes(bus);
    bool watcher_acts = false;
    std::size_t openers = 0;
    for (const RunOptions &o : opts) {
        watcher_acts = watcher_acts || o.watcher_acts;
        openers += o.openers;
    }
    // One watcher at most for each exchange, and its middle process reaped
    // by the tool.
    EXPECT_LE(left_behind, static_cast<int>(openers)) << "the tool left more than its watcher behind";
    if (!watcher_acts) {
        for (std::size_t i = 0; i < bus.devices(); ++i) {
            const model::Trace t = bus.trace(i);
            EXPECT_LE(t.clients().size(), openers) << "device " << i << " was opened by another process too:\n"
                                                       << describe(t);
        }
    }
    return left_behind;
}

}  // namespace

RunResult run(const model::UmockdevBus &bus, const RunOptions &opt)
{
    const std::vector<RunOptions> one{opt};
    std::vector<Child> children = run_all(bus, one);
    RunResult r = std::move(children[0].r);
    if (opt.beside)
        return r;
    r.left_behind = finish_runs(bus, one);
    return r;
}

Together run_together(const model::UmockdevBus &bus, const std::vector<RunOptions> &opts)
{
    Together t;
    const auto began = std::chrono::steady_clock::now();
    std::vector<Child> children = run_all(bus, opts);
    t.wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    for (Child &c : children)
        t.runs.push_back(std::move(c.r));
    t.left_behind = finish_runs(bus, opts);
    return t;
}

RunResult run_args(const model::UmockdevBus &bus, std::vector<std::string> args)
{
    RunOptions opt;
    opt.args = std::move(args);
    return run(bus, opt);
}

std::string report_line(const model::Bytes &report)
{
    std::string s;
    std::array<char, 4> hex{};
    for (std::size_t i = 0; i < 8; ++i) {
        std::snprintf(hex.data(), hex.size(), "%02x ", i < report.size() ? report[i] : 0);
        s += hex.data();
    }
    return s + "\n";
}

TempFile::TempFile(const std::string &contents) : dir_(fresh_dir()), path_(dir_ + "/cmd.txt")
{
    FILE *f = std::fopen(path_.c_str(), "wb");
    if (f == nullptr)
        throw std::runtime_error("cannot create " + path_);
    const bool ok = std::fwrite(contents.data(), 1, contents.size(), f) == contents.size();
    if (std::fclose(f) != 0 || !ok)
        throw std::runtime_error("cannot write " + path_);
}

TempFile::~TempFile()
{
    // With whatever a test put beside the file.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

EndlessBlanks::EndlessBlanks(std::string text) : text_(std::move(text)), dir_(fresh_dir()), path_(dir_ + "/blanks")
{
    if (::mkfifo(path_.c_str(), 0600) != 0)
        throw std::runtime_error(std::string("mkfifo: ") + std::strerror(errno));
    writer_ = std::thread([this] { feed(); });
}

void EndlessBlanks::feed()
{
    // A reader that goes away is the end, not a signal for the whole test.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    Fd f(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
    if (f.fd < 0)
        return;
    const std::string blanks(4096, '\n');
    std::string_view next = text_;
    for (;;) {
        const ssize_t n = ::write(f.fd, next.data(), next.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return;
        next.remove_prefix(static_cast<std::size_t>(n));
        if (next.empty())
            next = blanks;
    }
}

EndlessBlanks::~EndlessBlanks()
{
    // A writer still waiting for a reader gets one that leaves at once, so
    // that its next write fails.
    const int r = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (r >= 0)
        ::close(r);
    writer_.join();
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
}

bool still_running(pid_t pid)
{
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

bool blocked_on_pipe(pid_t pid, int fd)
{
    int last = -1;
    for (int still = 0; still < 40;) {
        std::array<char, 64> wchan{};
        if (FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/wchan").c_str(), "r")) {
            const std::size_t n = std::fread(wchan.data(), 1, wchan.size() - 1, f);
            std::fclose(f);
            if (n > 0 && std::strstr(wchan.data(), "pipe_write") != nullptr)
                return true;
        }
        int queued = 0;
        if (::ioctl(fd, FIONREAD, &queued) != 0)
            return false;
        still = queued == last ? still + 1 : 0;
        last = queued;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void read_slowly(RunOptions &opt, int &most_queued, int longest_line)
{
    opt.stdout_pipe_size = 4096;
    opt.stdout_nonblocking = true;
    most_queued = 0;
    opt.on_output = [&most_queued, longest_line, pauses = 0](pid_t pid, std::size_t, int fd) mutable {
        if (pauses++ >= 3)
            return;
        // Each pause lasts until the tool can write no further line, or has
        // ended (its output ran out, or it gave up): the pipe is full by
        // the time it is read again, however slowly the tool runs.
        eventually([&] {
            int queued = 0;
            if (::ioctl(fd, FIONREAD, &queued) != 0)
                return true;
            most_queued = std::max(most_queued, queued);
            return queued > 4096 - longest_line || !still_running(pid);
        });
    };
}

std::string fd_target(pid_t pid, int fd)
{
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    std::array<char, 256> buf{};
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
    return n < 0 ? "" : std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string describe(const RunResult &r)
{
    std::string s = r.exited ? "exit " + std::to_string(r.status) : "signal " + std::to_string(r.signal);
    s += "\n--- stdout ---\n" + r.out.substr(0, 2000) + "\n--- stderr ---\n" + r.err.substr(0, 2000);
    return s;
}

std::string describe(const model::Trace &t)
{
    std::string s;
    // Each line says which open file (1 the tool's, 2 its watcher's) it came through.
    for (const model::Event &e : t.events)
        s += "[" + std::to_string(e.client) + "] " + model::event_line(e, t.events.front().t_ns) + "\n";
    return s;
}

}  // namespace blackbox
