// SPDX-License-Identifier: MIT
#include "process/process.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {

// ---- Stop requests

// The requests to stop, counted by request_stop: the one piece of state a
// signal handler may touch. Atomic rather than volatile sig_atomic_t, as
// the handler may run on libusb's thread while an exchange reads the count
// on its own.
std::atomic<unsigned> stop_requests{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "a signal handler may only touch a lock-free atomic");

// The requests that exchanges have ended with, and so no longer stop one.
std::atomic<unsigned> stop_spent{0};

// The exchanges in flight in the process: one that starts beside others
// stops only for requests made from then on, as those made before were
// meant for the others alone.
std::atomic<unsigned> exchanges_in_flight{0};

// What each thread keeps of its own: its exchange's stop window, the group
// of exchanges started together it belongs to, and the exchange in flight,
// for sendcmd.
struct ThisThread {
    // The requests this thread's exchange does not stop for: those already
    // spent when it began, or, begun beside others, all made before it.
    bool in_exchange = false;
    unsigned spent_at_start = 0;
    // This thread's exchanges belong to a group that began when the
    // requests spent were group_spent.
    bool in_group = false;
    unsigned group_spent = 0;
    InFlight *exchange = nullptr;
};
thread_local ThisThread this_thread;

// ---- The signals the tool takes as a stop

// The signal that asked the exchange to stop, raised again once the device
// has been handed back. Atomic, as the handler may run on libusb's thread.
std::atomic<int> caught_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only touch a lock-free atomic");

constexpr std::size_t NSIGNALS = sizeof STOP_SIGNALS / sizeof STOP_SIGNALS[0];
std::array<struct sigaction, NSIGNALS> handlers_before{};

void on_signal(int sig)
{
    // A closed pipe only asks for a stop; it never forces the way out.
    if (caught_signal != 0 && sig != SIGPIPE) {
        // Asked twice: the clean stop is stuck (a cancelled transfer that
        // never completes) or done and waiting on stdout, so leave now by
        // the default action.
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return;
    }
    if (caught_signal == 0)
        caught_signal = sig;
    request_stop();
}

// ---- Files a forked child closes

// More exchanges in flight at once than a program has threads for them.
constexpr std::size_t PLACES = 64;

// The one state a fork's child handler reads: the file of each place plus
// one, 0 for a free place. Lock-free, as the child starts with whatever
// locks other threads of the parent held at the fork.
std::array<std::atomic<int>, PLACES> files_in_child{};
static_assert(std::atomic<int>::is_always_lock_free, "a fork's child handler may only touch a lock-free atomic");

// Set while an exchange opens a file it keeps (OpeningAlone). A flag, not a
// mutex: the child of a fork made meanwhile clears it, and can open files
// of its own exchanges.
std::atomic_flag opening = ATOMIC_FLAG_INIT;

// How many of the process's threads use libusb's default context now
// (LibusbInUse), and whether this process is a child forked, without exec,
// while some did: its copy of libusb's state is the parent's as those
// threads left it, locks held among it, and is never used here.
std::atomic<int> libusb_users{0};
std::atomic<bool> libusb_left{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a fork's child handler may only touch a lock-free atomic");

// Runs in the child of every fork() of the process, before fork returns
// there: only system calls.
void close_in_child()
{
    for (std::atomic<int> &f : files_in_child) {
        const int kept = f.exchange(0);
        if (kept > 0)
            close(kept - 1);
    }
    opening.clear();
    if (libusb_users.exchange(0) > 0)
        libusb_left.store(true);
}

void register_fork_handler() { pthread_atfork(nullptr, nullptr, close_in_child); }

// Once for the process: the handler stays registered until the library is
// unloaded, which unregisters it. Through pthread_once, which a child
// forked while another thread registered it starts anew, where a static
// local's guard would leave the child waiting for that thread.
void handle_forks()
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, register_fork_handler);
}

} // namespace

// ---- Stop requests

void request_stop() { stop_requests.fetch_add(1); }

StopWindow::StopWindow()
{
    const bool beside_others = exchanges_in_flight.fetch_add(1) > 0;
    ThisThread &t = this_thread;
    t.spent_at_start = t.in_group ? t.group_spent : beside_others ? stop_requests.load() : stop_spent.load();
    t.in_exchange = true;
}

// Several may end at once, so the count of spent ones only ever grows.
StopWindow::~StopWindow()
{
    const unsigned now = stop_requests.load();
    unsigned spent = stop_spent.load();
    while (static_cast<int>(now - spent) > 0 && !stop_spent.compare_exchange_weak(spent, now)) {
    }
    exchanges_in_flight.fetch_sub(1);
    this_thread.in_exchange = false;
}

unsigned stop_group_begin() { return exchanges_in_flight.load() > 0 ? stop_requests.load() : stop_spent.load(); }

void stop_group_join(unsigned begun)
{
    this_thread.in_group = true;
    this_thread.group_spent = begun;
}

bool stop_requested()
{
    const ThisThread &t = this_thread;
    return stop_requests.load() != (t.in_exchange ? t.spent_at_start : t.in_group ? t.group_spent : stop_spent.load());
}

// ---- The signals the tool takes as a stop

StopSignals::StopSignals()
{
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < NSIGNALS; ++i) {
        sigaction(STOP_SIGNALS[i], nullptr, &handlers_before[i]);
        if (handlers_before[i].sa_handler != SIG_IGN || STOP_SIGNALS[i] == SIGPIPE)
            sigaction(STOP_SIGNALS[i], &sa, nullptr);
    }
}

StopSignals::~StopSignals()
{
    for (std::size_t i = 0; i < NSIGNALS; ++i)
        sigaction(STOP_SIGNALS[i], &handlers_before[i], nullptr);
}

int StopSignals::caught() { return caught_signal.load(); }

void StopSignals::end_as_caught()
{
    const int sig = caught_signal.load();
    if (sig == 0)
        return;
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// ---- Files a forked child closes

void ClosedInChild::keep(int fd)
{
    forget();
    if (fd < 0)
        return;
    handle_forks();
    for (std::size_t i = 0; i < files_in_child.size(); ++i) {
        int free_place = 0;
        if (files_in_child[i].compare_exchange_strong(free_place, fd + 1)) {
            place_ = static_cast<int>(i);
            return;
        }
    }
}

void ClosedInChild::forget()
{
    if (place_ < 0)
        return;
    files_in_child[static_cast<std::size_t>(place_)].store(0);
    place_ = -1;
}

OpeningAlone::OpeningAlone()
{
    handle_forks();
    // Held only across an open: yielding is enough.
    while (opening.test_and_set(std::memory_order_acquire))
        sched_yield();
}

OpeningAlone::~OpeningAlone() { opening.clear(std::memory_order_release); }

LibusbInUse::LibusbInUse()
{
    handle_forks();
    libusb_users.fetch_add(1);
}

LibusbInUse::~LibusbInUse() { libusb_users.fetch_sub(1); }

bool libusb_inherited() { return libusb_left.load(); }

// ---- SIGPIPE held back

SigpipeHold::SigpipeHold()
{
    struct sigaction now {};
    if (sigaction(SIGPIPE, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL)
        return;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    held_ = pthread_sigmask(SIG_BLOCK, &pipe, &before_) == 0;
}

SigpipeHold::~SigpipeHold()
{
    // A pending SIGPIPE that the mask before did not block is delivered as
    // the call returns.
    if (held_)
        pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

// ---- The exchange in flight on this thread

void set_in_flight(InFlight *run) { this_thread.exchange = run; }

InFlight *in_flight_here() { return this_thread.exchange; }

// ---- Standard descriptors

bool descriptor_closed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }
