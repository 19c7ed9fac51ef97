// SPDX-License-Identifier: MIT
// The kernel's HID driver keeps interface 0 all along and carries the
// Feature reports for us, so nothing is detached, claimed or handed back.
#include "hidraw.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

#include "device_list.h"
#include "exchange.h"
#include "exchange_params.h"
#include "explain.h"
#include "find.h"
#include "messages.h"
#include "naming.h"
#include "sysfs.h"
#include "turn.h"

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

} // namespace

int hidraw_exchange(const ExchangeParams &p, unsigned char *cmd, int cmdlen)
{
    InFlight run(p);
    // From the lookup of the node to its close the reader is this run's
    // alone: a usbfs exchange before it may have had usbhid make a new one.
    Turn turn;
    DeviceSpot spot;
    std::string node;
    std::string driver; // interface 0's, for what --verbose says
    {
        // The exchange itself needs no libusb: the session ends once the
        // node is known.
        UsbSession usb;
        if (usb.rc < 0)
            return usb.rc;
        DeviceRef dev;
        int r = find_reader(p.selector, p.criteria, dev);
        if (r < 0)
            return r;
        if (!dev) {
            say_not_found(p);
            return LIBUSB_ERROR_NO_DEVICE;
        }
        tell_chosen(p, dev.get());
        r = take_turn(p, dev.get(), turn, spot);
        if (r < 0)
            return r;
        r = node_of(dev.get(), turn, node, driver);
        if (r < 0)
            return r;
        // The node was found by the reader's port path: one plugged in
        // there while it was looked for is another reader, whose turn this
        // run does not have.
        if (!sysfs_dir_still_shown(dev.get(), turn.dir)) {
            say_not_found(p);
            return LIBUSB_ERROR_NO_DEVICE;
        }
    }
    if (node.empty()) {
        say(p, "No hidraw node for %s\n", spot.name);
        step_lines(p, explain_no_hidraw(spot.name, driver));
        return LIBUSB_ERROR_NO_DEVICE;
    }

    int result;
    {
        const Fd fd(::open(node.c_str(), O_RDWR | O_CLOEXEC));
        if (fd.fd < 0) {
            // Only this path opens a node that udev named: say which, and why.
            const int err = errno;
            say(p, "Cannot open %s: %s\n", node.c_str(), std::strerror(err));
            if ((err == EACCES || err == EPERM) && p.verbose)
                step_lines(p, explain_permission(node_access(node), true));
            else if (err == ENOENT)
                step(p, "sysfs names %s, but /dev does not have it: udev may not have made it yet", node.c_str());
            return hidraw_code(err);
        }
        step(p, "opened %s", node.c_str());
        cmd[cmdlen - 1] = lrc(cmd, cmdlen - 1);
        Transport t;
        t.hidraw = fd.fd;
        result = write_pause_read(run, t, cmd, cmdlen);
    }
    step(p, "closed %s", node.c_str());
    // The node is closed: a reply line still to be finished on a stdout
    // nobody reads must not keep the next run from the reader.
    turn.release();
    return finish_reply(run, result);
}
