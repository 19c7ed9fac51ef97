// SPDX-License-Identifier: MIT
#include "cli/all_readers.h"

#include <algorithm>
#include <cstddef>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <libusb.h>

#include "exchange/answers.h"
#include "exchange/explain.h"
#include "exchange/messages.h"
#include "exchange/request.h"
#include "finding/find.h"
#include "finding/wait.h"
#include "output/output.h"
#include "process/process.h"

namespace {

// The signal that cuts short a reader's write to a stdout that takes
// nothing, once a stop is asked for: no other use in the tool.
constexpr int WAKE_SIGNAL = SIGURG;

void on_wake(int) {}

// WAKE_SIGNAL handled, without SA_RESTART, for as long as the readers run.
struct WakeHandler {
    struct sigaction old = {};
    WakeHandler()
    {
        struct sigaction sa = {};
        sa.sa_handler = on_wake;
        sigemptyset(&sa.sa_mask);
        sigaction(WAKE_SIGNAL, &sa, &old);
    }
    WakeHandler(const WakeHandler &) = delete;
    WakeHandler &operator=(const WakeHandler &) = delete;
    ~WakeHandler() { sigaction(WAKE_SIGNAL, &old, nullptr); }
};

// How many readers' exchanges are still running.
struct Running {
    std::mutex lock;
    std::condition_variable ended;
    std::size_t count = 0;
};

// One reader's part: its name, its own copy of the command (each exchange
// puts the check byte in its copy), its own request and what its exchange
// changed (its answers to --json and --records among it), and how its
// exchange ended.
struct Reader {
    DeviceSpot spot;
    std::vector<unsigned char> cmd;
    Request request;
    std::optional<ExchangeState> state;
    int result = 0;
};

// One reader's exchange, on its own thread. Each gets a watcher of its own,
// started when its interface 0 is about to be taken, as a library caller's
// exchange does: a kill leaves none of the readers taken without its driver.
int exchange_with(const Request &all, libusb_device *dev, LineShare &share, Reader &reader)
{
    reader.request = all;
    // Waited for already: the reader is there.
    reader.request.wait = WAIT_NONE;
    reader.request.reader = dev;
    reader.request.reader_name = reader.spot.name;
    reader.request.share = &share;
    reader.request.watched = true;
    ExchangeState &x = reader.state.emplace(ExchangeState{reader.request});
    return reader.request.transport->exchange(x, reader.cmd.data(), static_cast<int>(reader.cmd.size()));
}

void run_reader(const Request &all, libusb_device *dev, LineShare &share, unsigned stop_begun, Reader &reader,
                Running &running)
{
    stop_group_join(stop_begun);
    reader.result = exchange_with(all, dev, share, reader);
    const std::lock_guard<std::mutex> hold(running.lock);
    --running.count;
    running.ended.notify_one();
}

// Waits for every reader's exchange to end. Once a stop is asked for, a
// reader blocked writing to stdout is woken now and then to see it.
void wait_for_readers(Running &running, LineShare &share)
{
    std::unique_lock<std::mutex> hold(running.lock);
    while (running.count > 0) {
        running.ended.wait_for(hold, std::chrono::microseconds(STOP_WAKE_UP_US));
        if (stop_requested()) {
            hold.unlock();
            wake_writer(share, WAKE_SIGNAL);
            hold.lock();
        }
    }
}

} // namespace

namespace {

// Every device the selection picks, and the libusb session that holds
// them (the devices go first).
struct Found {
    std::optional<UsbSession> usb;
    std::vector<DeviceRef> devices;
};

// One look for the readers x's request asks for, into found, in a session
// of its own: none there is NOT_THERE_YET while a wait goes on, as is one
// not there yet for an exchange; otherwise "Device not found". One that
// will never have an interface 0 is there: its own exchange ends as it does
// without --wait, while the others run.
int look_for_all(ExchangeState &x, Found &found)
{
    found.devices.clear();
    found.usb.reset();
    found.usb.emplace();
    if (found.usb->rc < 0)
        return usb_started(x, found.usb->rc);
    const int r = find_readers(x.request.selector, x.request.criteria, false, found.devices);
    if (r < 0)
        return r;
    if (found.devices.empty()) {
        say_no_match(x);
        return x.looking ? NOT_THERE_YET : LIBUSB_ERROR_NO_DEVICE;
    }
    if (x.looking) {
        for (const DeviceRef &dev : found.devices) {
            bool never_interface_0 = false;
            const int there = reader_there(dev.get(), false, never_interface_0);
            if (there <= 0)
                return there < 0 ? there : NOT_THERE_YET;
        }
    }
    return 0;
}

// Every device the selection picks, with a wait, waited for: look, and
// while none is there yet and the wait allows, wait for the next event and
// look again; then the first match and every match there at that moment.
int find_all(ExchangeState &x, Found &found)
{
    const Request &req = x.request;
    if (req.wait == WAIT_NONE)
        return look_for_all(x, found);
    ReaderWait wait(req.wait, req.selector, req.criteria);
    x.looking = true;
    int r;
    for (bool first = true;; first = false) {
        r = look_for_all(x, found);
        if (r != NOT_THERE_YET)
            break;
        if (first && wait.hears_udev())
            step(x, "no reader there yet: waiting for udev to tell of one, and looking again every %lld ms",
                 static_cast<long long>(UDEV_LOOK_EVERY.count()));
        else if (first)
            step(x, "no reader there yet, and udev does not run here: looking again every %lld ms",
                 static_cast<long long>(NO_UDEV_LOOK_EVERY.count()));
        r = wait.next();
        if (r == LIBUSB_ERROR_TIMEOUT) {
            x.looking = false;
            r = look_for_all(x, found);
            break;
        }
        if (r < 0)
            break;
    }
    x.looking = false;
    return r;
}

// With --verbose, the run's end in words: the last thing it says, and so,
// kept into the state into where one is given, the last of the messages of
// the end object printed last.
void say_exit(ExchangeState &x, ExchangeState *into, int result, int signal)
{
    const std::size_t said = x.messages.size();
    step(x, "%s", signal != 0 ? signal_exit_line(signal).c_str() : exit_line(result).c_str());
    if (into == nullptr || into == &x)
        return;
    into->messages.insert(into->messages.end(), x.messages.begin() + static_cast<std::ptrdiff_t>(said),
                          x.messages.end());
    x.messages.resize(said);
}

// The run's result once every reader is back: 0, or the first failed
// reader's, in list order.
int first_failed(const std::vector<Reader> &readers)
{
    const auto failed = std::find_if(readers.begin(), readers.end(), [](const Reader &r) { return r.result != 0; });
    return failed == readers.end() ? 0 : failed->result;
}

// The readers' exchanges, and with --json or --records each one's end,
// the run's end in words before the last; ran tells whether the readers'
// exchanges were started, and that end said.
int send_to_each(ExchangeState &x, const unsigned char *cmd, int cmdlen, bool &ran)
{
    const Request &p = x.request;
    // Held until every exchange has ended: the devices found stay valid,
    // and the exchanges share one libusb session. With --wait, for the
    // first match, then every match there at that moment.
    Found found;
    const int looked = find_all(x, found);
    if (looked < 0)
        return looked;
    std::vector<DeviceRef> &devices = found.devices;

    std::vector<Reader> readers(devices.size());
    std::vector<std::thread> threads;
    threads.reserve(devices.size());
    LineShare share;
    Running running;
    const WakeHandler wake;
    // Every reader stops for any request made from here on, even one made
    // before its own thread has started; so does the wait for them.
    const unsigned stop_begun = stop_group_begin();
    stop_group_join(stop_begun);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        Reader &reader = readers[i];
        reader.result = device_spot(devices[i].get(), reader.spot);
        if (reader.result < 0)
            continue;
        reader.cmd.assign(cmd, cmd + cmdlen);
        try {
            const std::lock_guard<std::mutex> hold(running.lock);
            threads.emplace_back(run_reader, std::cref(p), devices[i].get(), std::ref(share), stop_begun,
                                 std::ref(reader), std::ref(running));
            ++running.count;
        } catch (const std::system_error &e) {
            std::fprintf(stderr, "%s: Cannot start a thread: %s\n", reader.spot.name, e.code().message().c_str());
            reader.result = LIBUSB_ERROR_NO_MEM;
        }
    }
    wait_for_readers(running, share);
    for (std::thread &t : threads)
        t.join();

    // Every reader is back: each one's records and end, in list order.
    // The signal is the end of the readers it stopped; one that had ended
    // before it, well or not, keeps its own.
    ran = true;
    const int caught = StopSignals::caught();
    bool output_failed = share.failed.load();
    bool exit_said = false;
    if (p.json || p.records)
        for (std::size_t i = 0; i < readers.size() && !output_failed; ++i) {
            Reader &reader = readers[i];
            const int signal = reader.result == LIBUSB_ERROR_INTERRUPTED ? caught : 0;
            // A reader whose exchange never started has no answers.
            ExchangeState *mine = reader.state ? &*reader.state : nullptr;
            // What the run said before the readers' exchanges (that it
            // waited) is among the first end's messages, the run's end in
            // words among the last's, as they are on stderr.
            if (i == 0 && mine != nullptr)
                mine->messages.insert(mine->messages.begin(), x.messages.begin(), x.messages.end());
            if (i == 0)
                x.messages.clear();
            if (i + 1 == readers.size()) {
                say_exit(x, mine, first_failed(readers), caught);
                exit_said = true;
            }
            // Its result comes back unless the output failed.
            if (mine != nullptr && finish_answers(*mine, reader.result, signal) != reader.result)
                output_failed = true;
        }
    // An output error ended them all, whichever reader met it.
    const int result = output_failed ? -1 : first_failed(readers);
    if (!exit_said)
        say_exit(x, nullptr, result, caught);
    return result;
}

} // namespace

int send_to_all(ExchangeState &x, const unsigned char *cmd, int cmdlen)
{
    bool ran = false;
    const int r = cmd == nullptr || cmdlen < 1 ? -1 : send_to_each(x, cmd, cmdlen, ran);
    if (ran)
        return r;
    // Nothing matched, or nothing could be looked at: the one end of the
    // run, as without --all.
    say_exit(x, &x, r, StopSignals::caught());
    return x.request.json || x.request.records ? finish_answers(x, r, StopSignals::caught()) : r;
}
