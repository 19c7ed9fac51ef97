// SPDX-License-Identifier: MIT
#include "exchange/turn.h"

#include <cerrno>
#include <ctime>
#include <string>

#include <fcntl.h>

#include <libusb.h>
#include <sys/file.h>
#include <unistd.h>

#include "exchange/explain.h"
#include "exchange/messages.h"
#include "exchange/request.h"
#include "finding/find.h"
#include "process/process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sleeps for up to `ms`; a signal cuts the sleep short, so that a stop is
// seen at once.
void nap(std::chrono::milliseconds ms)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(ms).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    nanosleep(&ts, nullptr);
}

} // namespace

Turn::~Turn()
{
    // A copy of the file in a child forked without exec would keep the
    // turn past the close: every way out lets it go first.
    release();
    in_child.forget();
    if (dir >= 0)
        close(dir);
}

void Turn::release()
{
    if (held)
        flock(dir, LOCK_UN);
    held = false;
}

int turn_take(Turn &turn, int dir)
{
    turn.dir = dir;
    turn.in_child.keep(dir);
    turn.until = Clock::now() + TURN_WAIT_LIMIT;
    if (dir < 0)
        return LIBUSB_ERROR_NO_DEVICE;
    for (;;) {
        if (stop_requested())
            return LIBUSB_ERROR_INTERRUPTED;
        if (flock(dir, LOCK_EX | LOCK_NB) == 0) {
            turn.held = true;
            return 0;
        }
        // Only another's turn is worth waiting for.
        if (errno != EWOULDBLOCK && errno != EINTR)
            return LIBUSB_ERROR_IO;
        if (!turn_wait_left(turn))
            return LIBUSB_ERROR_BUSY;
    }
}

namespace {

// The file the turn at dev is taken on: its sysfs directory; without sysfs,
// for a usbfs run, a file of its usbfs node. Returns it, or -1 having said
// why there is none.
int open_turn_file(ExchangeState &x, libusb_device *dev, bool on_node_too, const DeviceSpot &spot, Turn &turn,
                   std::string &on)
{
    on = sysfs_dir_path(dev);
    const int dir = open_sysfs_dir(dev);
    if (dir >= 0)
        return dir;
    const int err = errno;
    if (sysfs_shows_usb()) {
        // libusb listed it through sysfs, which no longer has it.
        say_not_found(x);
        step_lines(x, explain_gone(spot.name, on));
        return -1;
    }
    if (!on_node_too) {
        say(x, "No hidraw node for %s\n", spot.name);
        step_lines(x, explain_no_sysfs(on, err, true, ""));
        return -1;
    }
    const std::string node = usbfs_node(dev);
    step_lines(x, explain_no_sysfs(on, err, false, node));
    on = node;
    const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // libusb has it open, yet it is not there: it went since.
        say_not_found(x);
        step_lines(x, explain_gone(spot.name, node));
        return -1;
    }
    turn.on_node = true;
    return fd;
}

} // namespace

int take_turn(ExchangeState &x, libusb_device *dev, bool on_node_too, Turn &turn, DeviceSpot &spot)
{
    const int r = device_spot(dev, spot);
    if (r < 0)
        return r;
    x.reader = spot.name;
    std::string on;
    const int fd = open_turn_file(x, dev, on_node_too, spot, turn, on);
    if (fd < 0)
        return LIBUSB_ERROR_NO_DEVICE;
    const auto began = Clock::now();
    const int t = turn_take(turn, fd);
    const long waited =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
    if (t == LIBUSB_ERROR_BUSY) {
        say(x, "Device busy: %s\n", spot.name);
        if (x.request.verbose)
            step_lines(x, explain_turn_busy(lock_holder(turn.dir), waited));
    }
    // The turn is the directory's: had the reader gone while this run
    // waited, it is a gone device's, and what sysfs shows at its port now
    // is another device, whose turn another run may have.
    if (t == 0 && !turn.on_node && !sysfs_dir_still_shown(dev, turn.dir)) {
        turn.release();
        say_not_found(x);
        step_lines(x, explain_gone(spot.name, on));
        return LIBUSB_ERROR_NO_DEVICE;
    }
    if (t == 0)
        step(x, "waited %ld ms for the turn on %s", waited, on.c_str());
    return t;
}

bool turn_wait_left(const Turn &turn)
{
    const auto now = Clock::now();
    if (now >= turn.until)
        return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(turn.until - now);
    nap(left < TURN_LOOK_EVERY ? left : TURN_LOOK_EVERY);
    return true;
}
