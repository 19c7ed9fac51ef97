// SPDX-License-Identifier: MIT
// The kernel's HID driver keeps interface 0 all along and carries the
// Feature reports for us, so nothing is detached, claimed or handed back.
#include "exchange/hidraw.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

#include "finding/device_list.h"
#include "exchange/exchange.h"
#include "exchange/exchange_params.h"
#include "exchange/explain.h"
#include "finding/find.h"
#include "exchange/messages.h"
#include "finding/naming.h"
#include "finding/sysfs.h"
#include "exchange/turn.h"
#include "exchange/wait.h"

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The node sysfs gives dev's interface 0, into node ("" for none). One the
// driver has only just made is waited for, within the turn's bound, until
// udev is done with it; past the bound it is taken as it is, and its open
// says the rest. Returns 0, or LIBUSB_ERROR_NO_MEM when udev cannot start.
int node_of(libusb_device *dev, const Turn &turn, std::string &node, std::string &driver)
{
    for (;;) {
        Udev u;
        DeviceFacts facts;
        const int f = device_facts(u, dev, facts);
        if (f < 0)
            return f;
        node = facts.hidraw;
        driver = facts.driver;
        if (facts.hidraw_settled || stop_requested() || !turn_wait_left(turn))
            return 0;
    }
}

// The reader once it is there: this run's turn at it, and its node, open.
struct Reached {
    // From the lookup of the node to its close the reader is this run's
    // alone: a usbfs exchange before it may have had usbhid make a new one.
    Turn turn;
    DeviceSpot spot;
    std::string node;
    std::string driver; // interface 0's, for what --verbose says
    std::optional<Fd> fd;
};

// One look for the reader q asks for: finds it, takes its turn, and opens
// its node, into the Reached at ctx. While the wait goes on (q.looking) a
// reader not there yet gives NOT_THERE_YET, having said nothing: none
// matches, udev has not finished with it, it has no interface 0 or no node
// yet, or it went before the turn or the open. Returns 0, or the code of
// the step that failed.
int reach(void *ctx, const ExchangeParams &q)
{
    auto &reached = *static_cast<std::optional<Reached> *>(ctx);
    reached.reset();
    Reached &r = reached.emplace();
    // A reader that will never have an interface 0, nor so a node, is
    // taken as it is.
    bool never_a_node = false;
    {
        // The exchange itself needs no libusb: the session ends once the
        // node is known.
        UsbSession usb;
        if (usb.rc < 0)
            return usb_started(q, usb.rc);
        DeviceRef dev;
        int result = reader_for(q, dev);
        if (result < 0)
            return result;
        if (!dev) {
            say_not_found(q);
            return q.looking ? NOT_THERE_YET : LIBUSB_ERROR_NO_DEVICE;
        }
        if (q.looking) {
            Udev u;
            DeviceFacts facts;
            result = device_facts(u, dev.get(), facts);
            if (result < 0)
                return result;
            never_a_node = lacks_interface_0(dev.get());
            if (!facts.seen || !facts.settled || ((!facts.interface || facts.hidraw.empty()) && !never_a_node))
                return NOT_THERE_YET;
        }
        tell_chosen(q, dev.get());
        result = take_turn(q, dev.get(), r.turn, r.spot);
        if (result < 0)
            return q.looking && result == LIBUSB_ERROR_NO_DEVICE ? NOT_THERE_YET : result;
        result = node_of(dev.get(), r.turn, r.node, r.driver);
        if (result < 0)
            return result;
        // The node was found by the reader's port path: one plugged in
        // there while it was looked for is another reader, whose turn this
        // run does not have.
        if (!sysfs_dir_still_shown(dev.get(), r.turn.dir)) {
            say_not_found(q);
            return q.looking ? NOT_THERE_YET : LIBUSB_ERROR_NO_DEVICE;
        }
    }
    if (r.node.empty()) {
        if (q.looking && !never_a_node)
            return NOT_THERE_YET;
        say(q, "No hidraw node for %s\n", r.spot.name);
        step_lines(q, explain_no_hidraw(r.spot.name, r.driver));
        return LIBUSB_ERROR_NO_DEVICE;
    }
    r.fd.emplace(::open(r.node.c_str(), O_RDWR | O_CLOEXEC));
    if (r.fd->fd < 0) {
        const int err = errno;
        // Gone between the lookup and the open: it may come back.
        if (q.looking && hidraw_code(err) == LIBUSB_ERROR_NO_DEVICE)
            return NOT_THERE_YET;
        // Only this path opens a node that udev named: say which, and why.
        say(q, "Cannot open %s: %s\n", r.node.c_str(), std::strerror(err));
        if ((err == EACCES || err == EPERM) && q.verbose)
            step_lines(q, explain_permission(node_access(r.node), true));
        else if (err == ENOENT)
            step(q, "sysfs names %s, but /dev does not have it: udev may not have made it yet", r.node.c_str());
        return hidraw_code(err);
    }
    step(q, "opened %s", r.node.c_str());
    return 0;
}

} // namespace

int hidraw_exchange(const ExchangeParams &p, unsigned char *cmd, int cmdlen)
{
    InFlight run(p);
    // The turn taken and the node open, once the reader is there (with
    // p.wait, it is waited for).
    std::optional<Reached> reached;
    int result = until_there(p, reach, &reached);
    if (result < 0)
        return result;
    Reached &r = *reached;

    cmd[cmdlen - 1] = lrc(cmd, cmdlen - 1);
    Transport t;
    t.hidraw = r.fd->fd;
    t.timeout_ms = static_cast<unsigned>(p.timeout_ms);
    result = write_pause_read(run, t, cmd, cmdlen);
    r.fd.reset();
    step(p, "closed %s", r.node.c_str());
    // The node is closed: a reply line still to be finished on a stdout
    // nobody reads must not keep the next run from the reader.
    r.turn.release();
    return finish_reply(run, result);
}
