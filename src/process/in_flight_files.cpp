// SPDX-License-Identifier: MIT
#include "process/in_flight_files.h"

#include <array>
#include <atomic>
#include <cstddef>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {

// More exchanges in flight at once than a program has threads for them.
constexpr std::size_t PLACES = 64;

// The one state a fork's child handler reads: the file of each place plus
// one, 0 for a free place. Lock-free, as the child starts with whatever
// locks other threads of the parent held at the fork.
std::array<std::atomic<int>, PLACES> files{};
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
    for (std::atomic<int> &f : files) {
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

void ClosedInChild::keep(int fd)
{
    forget();
    if (fd < 0)
        return;
    handle_forks();
    for (std::size_t i = 0; i < files.size(); ++i) {
        int free_place = 0;
        if (files[i].compare_exchange_strong(free_place, fd + 1)) {
            place_ = static_cast<int>(i);
            return;
        }
    }
}

void ClosedInChild::forget()
{
    if (place_ < 0)
        return;
    files[static_cast<std::size_t>(place_)].store(0);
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
