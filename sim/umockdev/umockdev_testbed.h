// SPDX-License-Identifier: MIT
// Serves a Scenario to processes run under libumockdev-preload: the devices
// appear in sysfs for libusb to list, and the usbfs ioctls on their nodes are
// answered by the scenario's DeviceModel in this process. A reader whose
// driver is bound also has interface 0, its HID device and a hidraw node in
// sysfs, as usbhid makes them; the Feature ioctls on that node reach the
// same model as the driver's own control transfers.
//
// umockdev calls the ioctl handler from its own worker thread, so the models
// sit behind a mutex and everything here may be called while a child runs.
#ifndef QUODLIN_SIM_UMOCKDEV_TESTBED_H
#define QUODLIN_SIM_UMOCKDEV_TESTBED_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "scenario.h"

namespace model {

// The umockdev text description of a device. libusb lists a device with a
// higher `order` before one with a lower. An unconfigured one has no
// bConfigurationValue yet.
std::string umockdev_description(const Device &d, std::size_t order, bool configured = true);

class UmockdevBus {
public:
    explicit UmockdevBus(const Scenario &s);
    ~UmockdevBus();
    UmockdevBus(const UmockdevBus &) = delete;
    UmockdevBus &operator=(const UmockdevBus &) = delete;

    // The value of UMOCKDEV_DIR for a child.
    const std::string &root_dir() const { return root_; }

    // A copy of what device `index` has seen so far.
    Trace trace(std::size_t index = 0) const;
    // The kernel driver bound to interface 0 now, "" for none. A claim by a
    // process that has gone does not count: the kernel drops it on close.
    std::string driver_now(std::size_t index = 0) const;
    // How many devices the scenario has.
    std::size_t devices() const;
    // How many files of device `index`'s node are open now.
    std::size_t open_files(std::size_t index = 0) const;
    // Requests the handler did not know, as "0x%08lx"; empty when all is well.
    std::vector<std::string> unknown_requests() const;
    // Interface 0's hidraw node of device `index` ("/dev/hidrawN"), or "".
    std::string hidraw_node(std::size_t index = 0) const;
    // The port path device `index` is plugged into ("3-1", "1-2.4"), the
    // one the scenario chose or the testbed's own; "" for a root hub.
    std::string port_path(std::size_t index = 0) const;

    // Unplugs device `index` and plugs `d` in on the same port, at the same
    // bus number and address (whatever `d` says), as a kernel that reuses
    // the address gives it to the next device: the node's name is the same,
    // its sysfs directory a new one. Files still open on the old device keep
    // talking to the old model. Returns the new device's index; the old
    // index keeps its trace.
    std::size_t replug(std::size_t index, Device d);

    // Plugs `d` in while a child may run, as a new device on a controller
    // of its own (or on the ports it chose), listed before every device
    // there was; with tell_udev, then tells udev's listeners so: an add
    // event for it, then one for each thing its driver makes below it.
    // Returns its index.
    std::size_t plug_in(Device d, bool tell_udev = true);
    // The same in two steps, as a kernel enumerates a device: plugged in
    // unconfigured (no interface yet, so no driver and no node), with an
    // add event for it alone; then configured, its interface 0 and what
    // its driver makes below it shown at once (bConfigurationValue is set
    // once they are all there), with their add events. Returns its index.
    std::size_t plug_in_unconfigured(Device d);
    void configure(std::size_t index);
    // The add events of device `index` and what its driver made below it,
    // as plug_in sends them.
    void tell_udev_added(std::size_t index);

    // Waits until an operation is being held (FaultKind::Hold). False if it
    // did not happen within the time given.
    bool wait_for_hold(std::chrono::milliseconds limit);
    // Lets a held operation go on with its normal answer.
    void let_go();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::string root_;
};

}  // namespace model

#endif
