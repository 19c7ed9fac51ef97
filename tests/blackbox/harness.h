// SPDX-License-Identifier: MIT
// Runs the real quodlin binary as a user would, against a simulated bus, and
// collects what a user would see: stdout and stderr byte for byte, and how
// the process ended.
#ifndef QUODLIN_TESTS_BLACKBOX_HARNESS_H
#define QUODLIN_TESTS_BLACKBOX_HARNESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scenario.h"
#include "umockdev_testbed.h"

namespace blackbox {

// The library caller (library_caller.cpp) in place of the tool.
extern const char *const LIBRARY_CALLER;
// The threaded library caller (thread_caller.cpp).
extern const char *const THREAD_CALLER;

struct RunResult;

struct RunOptions {
    std::string program;             // "" for the quodlin binary
    std::vector<std::string> args;   // after the program name
    std::string stdin_path = "/dev/null";
    std::string stdout_path;         // a file for stdout instead of a pipe (e.g. /dev/full)
    int close_stdout_after = -1;     // close our end of the stdout pipe after this many lines
    std::vector<std::pair<int, int>> signals_after;  // {lines seen, signal}, in order
    // Which libusb call the interposer fails ("init", "device_list",
    // "descriptor"), and with which code; empty for no interposer.
    std::string interpose_fail;
    int interpose_code = -99;
    // More libraries preloaded, in front of the testbed's own preload.
    std::vector<std::string> preloads;
    // Called once the child runs, before its output is read.
    std::function<void(pid_t)> on_start;
    // Called after each read of the child's output with the stdout lines so
    // far and our end of the stdout pipe; while it runs nothing is read, so
    // it can leave the child blocked on a full pipe.
    std::function<void(pid_t, std::size_t, int)> on_output;
    int stdout_pipe_size = 0;  // bytes; 0 for the system's default
    // Descriptors (0, 1, 2) the child starts with closed, as `<&-` leaves them.
    std::vector<int> closed_fds;
    // Run the tool as user and group nobody when the test runs as root, so
    // that file permissions apply to it; the testbed is opened to it.
    bool as_nobody = false;
    // Whether the watcher the tool leaves behind may open a device: only
    // where the tool dies holding interface 0. Everywhere else run() fails
    // the test when anything but the tool opened a node.
    bool watcher_acts = false;
    // How many files of a device's usbfs node the program itself may open,
    // and watchers it may leave behind: one for each exchange it makes (a
    // library caller may make several).
    std::size_t openers = 1;
    bool stdout_nonblocking = false;  // the child's stdout pipe has O_NONBLOCK set
    // "NAME=value" entries added to the child's environment.
    std::vector<std::string> env;
    // Run beside another run that is under way (from its on_start): wait
    // for this child alone, and leave what else is running and the files it
    // holds open to the run that owns them.
    bool beside = false;
    // run_together: called before this run starts (the runs before it are
    // started already), and once it has ended, before the next is collected.
    std::function<void()> before_start;
    std::function<void(const RunResult &)> on_end;
};

struct RunResult {
    std::string out;
    std::string err;
    bool exited = false;  // else it ended by a signal
    int status = -1;      // exit status when exited
    int signal = 0;       // terminating signal otherwise
    // The processes the tool left behind, all ended and reaped before run()
    // returns: its watcher, or none when it started none.
    int left_behind = 0;
};

RunResult run(const model::UmockdevBus &bus, const RunOptions &opt);

// Several runs at one bus at the same time, started in the order given.
struct Together {
    std::vector<RunResult> runs;           // in the order of the options
    int left_behind = 0;                   // processes the runs left behind, in all
    std::chrono::milliseconds wall{0};     // from the first start to the last end
};
Together run_together(const model::UmockdevBus &bus, const std::vector<RunOptions> &opts);

// The same, for a simple argument list.
RunResult run_args(const model::UmockdevBus &bus, std::vector<std::string> args);

// The stdout line the tool prints for a report: "%02x " per byte, then '\n'.
std::string report_line(const model::Bytes &report);

// A file in a fresh private directory that goes away with the object,
// with everything else put in that directory.
class TempFile {
public:
    explicit TempFile(const std::string &contents);
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const std::string &path() const { return path_; }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
    std::string path_;
};

// A named pipe that gives `text`, then newlines for as long as anyone reads
// it: a command file that never ends.
class EndlessBlanks {
public:
    explicit EndlessBlanks(std::string text);
    ~EndlessBlanks();
    EndlessBlanks(const EndlessBlanks &) = delete;
    EndlessBlanks &operator=(const EndlessBlanks &) = delete;
    const std::string &path() const { return path_; }

private:
    void feed();
    std::string text_;
    std::string dir_;
    std::string path_;
    std::thread writer_;
};

// Whether the child still runs; looks without reaping, so that run() still
// sees how it ended.
bool still_running(pid_t pid);

// Polls until `done` holds; false after a limit that only catches a hang.
template <typename Pred>
bool eventually(Pred done)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Whether the process sleeps in a write to a pipe whose reading end is fd:
// /proc says where it sleeps, or else fd has stopped filling (a process
// whose threads write sleeps elsewhere itself).
bool blocked_on_pipe(pid_t pid, int fd);

// Gives the tool a non-blocking stdout pipe of 4096 bytes and reads it
// slowly: three pauses, each until the pipe has no room left for a line of
// longest_line bytes, or the tool has ended; most_queued holds the most it
// was seen to hold.
void read_slowly(RunOptions &opt, int &most_queued, int longest_line);

// Where descriptor fd of a running process points, as /proc shows it; ""
// when it is closed.
std::string fd_target(pid_t pid, int fd);

// Things in the output worth showing when a case fails.
std::string describe(const RunResult &r);
std::string describe(const model::Trace &t);

}  // namespace blackbox

#endif
