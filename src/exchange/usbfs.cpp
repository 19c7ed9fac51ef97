// SPDX-License-Identifier: MIT
#include "exchange/usbfs.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>

#include <libusb.h>

#include "finding/device_list.h"
#include "exchange/exchange.h"
#include "exchange/exchange_params.h"
#include "exchange/explain.h"
#include "finding/find.h"
#include "process/in_flight_files.h"
#include "exchange/messages.h"
#include "finding/naming.h"
#include "process/stop.h"
#include "finding/sysfs.h"
#include "exchange/turn.h"
#include "exchange/wait.h"
#include "exchange/watch_process.h"

namespace {

struct HandleClose {
    void operator()(libusb_device_handle *h) const { libusb_close(h); }
};
using Handle = std::unique_ptr<libusb_device_handle, HandleClose>;

// Says when the driver could not be given back. detached: whether a
// driver had held the interface before.
int reattach(const ExchangeParams &p, libusb_device_handle *devh, bool detached)
{
    const int r = libusb_attach_kernel_driver(devh, INTERFACE);
    // No line end, deliberately: scripts match the message byte for byte.
    if (r < 0)
        say(p, "Fail to re-attach kernel driver with code %d", r);
    if (r == LIBUSB_ERROR_NOT_FOUND && !detached)
        step(p, "gave interface 0 back, but no driver took it: none was bound to it before, so this is harmless");
    else if (r < 0)
        step(p, "gave interface 0 back, but no driver took it: %s", result_words(r));
    else
        step(p, "gave interface 0 back");
    return r;
}

// The driver's name for what --verbose says, "" where sysfs does not show.
std::string driver_of(const ExchangeParams &p, libusb_device *dev, const Turn &turn)
{
    if (!p.verbose || turn.on_node)
        return "";
    Udev u;
    DeviceFacts facts;
    device_facts(u, dev, facts);
    return facts.driver;
}

// Interface 0 taken from the kernel driver for the length of an exchange.
// Whatever path leaves the exchange, the driver is offered the interface
// back: a claimed interface is released and re-attached, and a driver that
// was detached but never claimed from is re-attached too.
class InterfaceLease {
public:
    InterfaceLease(const ExchangeParams &p, libusb_device_handle *devh, std::string driver)
        : p_(p), devh_(devh), driver_(driver.empty() ? "the kernel driver" : std::move(driver))
    {
    }
    InterfaceLease(const InterfaceLease &) = delete;
    InterfaceLease &operator=(const InterfaceLease &) = delete;
    ~InterfaceLease() { give_back(); }

    // Detaches an active kernel driver, then claims. Returns 0 or the code.
    int take()
    {
        int r = libusb_kernel_driver_active(devh_, INTERFACE);
        if (r < 0) {
            step(p_, "could not ask which driver has interface 0: %s", result_words(r));
            return r;
        }
        if (r == 1) {
            r = libusb_detach_kernel_driver(devh_, INTERFACE);
            if (r < 0) {
                step(p_, "could not detach %s: %s", driver_.c_str(), result_words(r));
                return r;
            }
            detached_ = true;
            step(p_, "detached %s", driver_.c_str());
        }
        r = libusb_claim_interface(devh_, INTERFACE);
        if (r < 0) {
            // Who holds the node is told once the device is back.
            claim_busy_ = r == LIBUSB_ERROR_BUSY;
            if (claim_busy_ && p_.verbose)
                step(p_, "%s", CLAIMED_TEXT);
            else
                step(p_, "could not claim interface 0: %s", result_words(r));
            return r;
        }
        claimed_ = true;
        step(p_, "claimed interface 0");
        return 0;
    }

    // Releases and re-attaches. After a claim the re-attach is made whether
    // or not a driver was detached: its result tells whether one took the
    // interface back. Returns that result, or 0 when there was nothing to do.
    int give_back()
    {
        if (claimed_)
            libusb_release_interface(devh_, INTERFACE);
        const int r = claimed_ || detached_ ? reattach(p_, devh_, detached_) : 0;
        claimed_ = detached_ = false;
        return r;
    }

    // Whether the claim failed as another program had claimed interface 0.
    bool claim_busy() const { return claim_busy_; }

private:
    const ExchangeParams &p_;
    libusb_device_handle *devh_;
    std::string driver_; // its name, as --verbose says it
    bool detached_ = false;
    bool claimed_ = false;
    bool claim_busy_ = false;
};

// With --verbose, after a claim another program's held: which process holds
// the node. Looked for only with the device back and the turn let go, as
// the look goes through every process's files, and never once a stop has
// been asked for, which also cuts it short.
void tell_holders(const ExchangeParams &p, const std::string &node, int own)
{
    if (!p.verbose || stop_requested())
        return;
    const std::vector<std::string> holders = node_holders(node, own, stop_requested);
    if (!stop_requested())
        step(p, "%s", claimed_holders_text(node, holders).c_str());
}

// The files libusb waits on for the transfers of open devices: its poll set's
// files that wait for POLLOUT.
std::vector<int> device_files()
{
    std::vector<int> fds;
    const libusb_pollfd **all = libusb_get_pollfds(nullptr);
    for (std::size_t i = 0; all != nullptr && all[i] != nullptr; ++i)
        if ((all[i]->events & POLLOUT) != 0)
            fds.push_back(all[i]->fd);
    libusb_free_pollfds(all);
    return fds;
}

// Opens dev as libusb_open does, and finds the usbfs file libusb opened for
// it, the one device file that is new, into file (-1 if none is): a child
// forked without exec must close its copy, which would keep the claim of
// interface 0 after the caller is gone.
int open_device(libusb_device *dev, libusb_device_handle **handle, int &file)
{
    const OpeningAlone alone;
    const std::vector<int> before = device_files();
    const int r = libusb_open(dev, handle);
    if (r < 0)
        return r;
    file = -1;
    for (const int fd : device_files()) {
        if (std::find(before.begin(), before.end(), fd) == before.end()) {
            file = fd;
            break;
        }
    }
    return 0;
}

} // namespace

int sendcmd(libusb_device_handle *devh, unsigned char *cmd, int cmdlen)
{
    InFlight *run = in_flight_here();
    if (run == nullptr)
        return -1;
    Transport t;
    t.usb = devh;
    t.timeout_ms = static_cast<unsigned>(run->params.timeout_ms);
    return write_pause_read(*run, t, cmd, cmdlen);
}

namespace {

// The reader once it is there: found, opened, and this run's turn at it,
// within one libusb session. Let go in the reverse order.
struct Reached {
    std::optional<UsbSession> usb;
    Udev udev;
    DeviceRef dev;
    Handle devh;
    // Forgotten before the handle closes the file.
    ClosedInChild usbfs_in_child;
    int usbfs_file = -1; // libusb's file of the node, -1 where not known
    Turn turn;
    DeviceSpot spot;
};

// One look for the reader q asks for: finds it, opens it and takes its
// turn, into the Reached at ctx. While the wait goes on (q.looking) a
// reader not there yet gives NOT_THERE_YET, having said nothing: none
// matches, udev has not finished with it or it has no interface 0 yet, or
// it went before the open or the turn. Returns 0, or the code of the step
// that failed.
int reach(void *ctx, const ExchangeParams &q)
{
    auto &reached = *static_cast<std::optional<Reached> *>(ctx);
    reached.reset();
    Reached &r = reached.emplace();
    r.usb.emplace();
    if (r.usb->rc < 0)
        return usb_started(q, r.usb->rc);

    int result = reader_for(q, r.dev);
    if (result < 0)
        return result;
    if (!r.dev) {
        say_not_found(q);
        return q.looking ? NOT_THERE_YET : LIBUSB_ERROR_NO_DEVICE;
    }
    if (q.looking) {
        DeviceFacts facts;
        result = device_facts(r.udev, r.dev.get(), facts);
        if (result < 0)
            return result;
        // One that will never have an interface 0 is taken as it is.
        if (!facts.seen || !facts.settled || (!facts.interface && !lacks_interface_0(r.dev.get())))
            return NOT_THERE_YET;
    }

    tell_chosen(q, r.dev.get());
    libusb_device_handle *opened = nullptr;
    int usbfs_file = -1;
    result = open_device(r.dev.get(), &opened, usbfs_file);
    if (result < 0) {
        // Gone between the lookup and the open: it may come back.
        if (q.looking && result == LIBUSB_ERROR_NO_DEVICE)
            return NOT_THERE_YET;
        // Only returned; --verbose says why.
        if (result == LIBUSB_ERROR_ACCESS && q.verbose)
            step_lines(q, explain_permission(node_access(usbfs_node(r.dev.get())), false));
        else
            step(q, "could not open %s: %s", usbfs_node(r.dev.get()).c_str(), result_words(result));
        return result;
    }
    r.devh.reset(opened);
    r.usbfs_in_child.keep(usbfs_file);
    r.usbfs_file = usbfs_file;
    step(q, "opened %s", usbfs_node(r.dev.get()).c_str());

    // From the driver query to the re-attach the reader is this run's
    // alone.
    result = take_turn(q, r.dev.get(), r.turn, r.spot);
    return q.looking && result == LIBUSB_ERROR_NO_DEVICE ? NOT_THERE_YET : result;
}

} // namespace

int usbfs_exchange(const ExchangeParams &p, unsigned char *cmd, int cmdlen)
{
    InFlight run(p);
    int result = 0;
    {
        // Found, opened and the turn taken, once it is there (with p.wait,
        // the reader is waited for).
        std::optional<Reached> reached;
        result = until_there(p, reach, &reached);
        if (result < 0)
            return result;
        Reached &r = *reached;
        libusb_device *dev = r.dev.get();
        const Handle &devh = r.devh;
        Turn &turn = r.turn;
        const DeviceSpot &spot = r.spot;

        // The watcher gets a copy of the turn's file, so that a run killed
        // while it holds interface 0 keeps the reader until it is handed
        // back; the directory also tells it this device from any later one.
        watcher_taken(p.watcher, spot.bus, spot.address, turn.dir, turn.on_node);
        InterfaceLease iface(p, devh.get(), driver_of(p, dev, turn));
        result = iface.take();
        if (result == 0) {
            cmd[cmdlen - 1] = lrc(cmd, cmdlen - 1);
            const int sent = sendcmd(devh.get(), cmd, cmdlen);
            const int back = iface.give_back();
            // A failed transfer is the news; a failed re-attach after it
            // has already said so on stderr.
            result = sent < 0 ? sent : back;
        } else {
            // The claim failed: a detached driver still gets the device
            // back, but the claim's code is what the caller needs.
            iface.give_back();
        }
        // The watcher's copy would keep the turn as long as the watcher
        // lives.
        turn.release();
        watcher_back(p.watcher);
        if (iface.claim_busy())
            tell_holders(p, usbfs_node(dev), r.usbfs_file);
    }
    // The device has its driver back: a reply line a stop caught half
    // printed is finished now.
    return finish_reply(run, result);
}
