// SPDX-License-Identifier: MIT
// The library's entry points.
#include "library/device.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <libusb.h>
#include <unistd.h>

#include "exchange/elsewhere.h"
#include "exchange/explain.h"
#include "exchange/messages.h"
#include "exchange/request.h"
#include "exchange/watch_process.h"
#include "finding/find.h"
#include "finding/wait.h"
#include "library/listing.h"
#include "output/output.h"
#include "process/process.h"

namespace {

bool given(const char *text) { return text != nullptr && text[0] != '\0'; }

// struct quodlin_target as 0.3 made it, which a caller built against that
// header passes the size of; a field added later lies past it.
struct TargetOf03 {
    std::size_t size;
    const char *selector;
    const char *port;
    const char *serial;
    int hidraw;
    int wait;
    int timeout_ms;
};
static_assert(offsetof(quodlin_target, timeout_ms) == offsetof(TargetOf03, timeout_ms) &&
                  sizeof(quodlin_target) >= sizeof(TargetOf03),
              "0.3's fields keep their places");

// Whether the caller's environment asks for the steps: QUODLIN_VERBOSE=1,
// not read by a set-user-ID or set-group-ID program.
bool verbose_asked()
{
    const char *v = secure_getenv("QUODLIN_VERBOSE");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// An exchange as the library runs it: its steps told when the environment
// asks, the last what it returns. A program that links the library may die
// holding interface 0 as the tool may: with watched each exchange gets a
// watcher of its own, a process started only when the interface is about
// to be taken.
int send_from_library(Request req, unsigned char *cmd, int cmdlen, bool watched)
{
    // Before libusb may start, for a child forked while it is in use
    // (find_exchange_program), here as in the other calls that start it.
    find_exchange_program();
    req.watched = watched;
    req.verbose = verbose_asked();
    ExchangeState x{req};
    const int r = req.transport->exchange(x, cmd, cmdlen);
    step(x, "returned %d: %s", r, result_words(r));
    return r;
}

} // namespace

extern "C" int print_devs(int vid, int pid)
{
    // As for an exchange: the lines would go into the listing's own first
    // file where the caller's stdout was closed, a message where its
    // stderr was.
    const bool quiet = descriptor_closed(STDERR_FILENO);
    if (descriptor_closed(STDOUT_FILENO)) {
        if (!quiet)
            report_output_error(EBADF);
        return -1;
    }
    find_exchange_program();
    // A child forked while libusb was busy in the parent leaves libusb be.
    if (libusb_inherited())
        return list_elsewhere(vid, pid, quiet);
    return list_devices(vid, pid, Criteria{}, ListForm::Names, quiet);
}

extern "C" int dev_open(char *devpath, libusb_device_handle **devh)
{
    if (devpath == nullptr || devh == nullptr)
        return -1;
    *devh = nullptr;
    // The handle would be one of the copy of libusb's state that a child
    // forked while libusb was busy in the parent has: never used.
    if (libusb_inherited())
        return ELSEWHERE_NONE;
    find_exchange_program();
    DeviceRef dev;
    const int r = find_first_reader(devpath, Criteria{}, dev);
    if (r < 0 || !dev)
        return r;
    // The open handle holds its own reference to the device.
    const int o = libusb_open(dev.get(), devh);
    if (o < 0)
        *devh = nullptr;
    return o < 0 ? o : 0;
}

extern "C" int dev_send_cmd(char *devpath, unsigned char *cmd, int cmdlen)
{
    // A selector is what these have to go by: none is refused, as dev_open
    // refuses it.
    if (devpath == nullptr)
        return -1;
    Request req;
    req.selector = devpath;
    return send_from_library(req, cmd, cmdlen, true);
}

extern "C" int dev_send_cmd_hidraw(char *devpath, unsigned char *cmd, int cmdlen)
{
    if (devpath == nullptr)
        return -1;
    Request req;
    req.selector = devpath;
    req.transport = &HIDRAW;
    return send_from_library(req, cmd, cmdlen, false);
}

extern "C" int dev_send_cmd_vid_pid(int pid, int vid, unsigned char *cmd, int cmdlen)
{
    char selector[64] = {0};
    format_selector(selector, sizeof selector, vid, pid);
    return dev_send_cmd(selector, cmd, cmdlen);
}

extern "C" int dev_send_cmd_to(const struct quodlin_target *target, unsigned char *cmd, int cmdlen)
{
    if (target == nullptr)
        return -1;
    // Only the fields the caller's struct has: a caller built against an
    // older device.h knows nothing of later ones, which are not given. A
    // field the size cuts through is not given either: part of a pointer
    // would be read as some other address. And the fields a release added
    // count only with a size that takes in that release's whole struct:
    // 0.3 put wait in the padding at the end of 0.2's, which 0.2's size
    // takes in, whatever that padding holds.
    struct Field {
        std::size_t end;   // where it ends
        std::size_t needs; // the least size it counts with
    };
    const auto alone = [](std::size_t end) { return Field{end, end}; };
    const auto since_0_3 = [](std::size_t end) { return Field{end, sizeof(TargetOf03)}; };
    const std::array<Field, 6> fields{
        alone(offsetof(quodlin_target, selector) + sizeof(quodlin_target::selector)),
        alone(offsetof(quodlin_target, port) + sizeof(quodlin_target::port)),
        alone(offsetof(quodlin_target, serial) + sizeof(quodlin_target::serial)),
        alone(offsetof(quodlin_target, hidraw) + sizeof(quodlin_target::hidraw)),
        since_0_3(offsetof(quodlin_target, wait) + sizeof(quodlin_target::wait)),
        since_0_3(offsetof(quodlin_target, timeout_ms) + sizeof(quodlin_target::timeout_ms))};
    // The fields lie in order: the last that counts ends what is read.
    const auto *past =
        std::find_if(fields.begin(), fields.end(), [&](const Field &f) { return f.needs > target->size; });
    const std::size_t whole = past == fields.begin() ? 0 : (past - 1)->end;
    quodlin_target known{};
    std::memcpy(&known, target, whole);

    Request req;
    if (given(known.selector))
        req.selector = known.selector;
    if (given(known.port) && !parse_port_path(known.port, req.criteria.port))
        return -1;
    if (given(known.serial)) {
        req.criteria.has_serial = true;
        req.criteria.serial = known.serial;
    }
    if (req.selector == nullptr && req.criteria.port.depth == 0 && !req.criteria.has_serial)
        return -1;
    if (!wait_valid(known.wait) || known.timeout_ms < 0 || known.timeout_ms > TIMEOUT_MS_MAX)
        return -1;
    if (known.hidraw != 0)
        req.transport = &HIDRAW;
    req.wait = known.wait;
    req.timeout_ms = known.timeout_ms;
    return send_from_library(req, cmd, cmdlen, true);
}

extern "C" void dev_request_stop(void) { request_stop(); }
