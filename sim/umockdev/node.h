// SPDX-License-Identifier: MIT
// Inside the umockdev server: the device nodes it answers, and the bus they
// belong to. Each node has a kind, and each kind its own ioctl server
// (usbfs.cpp for /dev/bus/usb nodes, hidraw.cpp for /dev/hidrawN); the bus
// dispatches by kind.
#ifndef QUODLIN_SIM_UMOCKDEV_NODE_H
#define QUODLIN_SIM_UMOCKDEV_NODE_H

#include <umockdev.h>

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_model.h"
#include "umockdev_testbed.h"

namespace model {

struct GObjectUnref {
    void operator()(gpointer p) const
    {
        if (p != nullptr)
            g_object_unref(p);
    }
};
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError *e) const { g_error_free(e); }
};

enum class NodeKind : std::uint8_t {
    Usbfs,   // /dev/bus/usb/BBB/DDD
    Hidraw,  // /dev/hidrawN, of interface 0 while its driver is bound
};

// A URB and the open file that submitted it.
struct Urb {
    int client = 0;
    GRef<UMockdevIoctlData> data;
    std::int64_t due_ns = 0;  // when the reader's answer comes
};

// An open file of a node: umockdev's client, and this process's end of the
// socket the client's process talks through, -1 when it was not found.
struct OpenFile {
    GRef<UMockdevIoctlClient> client;
    int fd = -1;
    unsigned long inode = 0;
};

// One device node and the device behind it; a device's usbfs and hidraw
// nodes share its model.
struct Slot {
    UmockdevBus::Impl *bus = nullptr;
    NodeKind kind = NodeKind::Usbfs;
    std::string node;
    std::string syspath;    // the sysfs directory umockdev made for it
    std::size_t order = 0;  // its place in libusb's list
    std::vector<std::string> children;  // what its driver made below it, parents first
    std::shared_ptr<DeviceModel> model;
    bool unlinked = false;  // the node is gone from the testbed's /dev
    GRef<UMockdevIoctlBase> handler;
    std::deque<Urb> ready;               // URBs to be reaped once due
    std::vector<Urb> never;              // URBs that never complete
    std::vector<Urb> silent;             // URBs that complete only when discarded
    std::vector<OpenFile> open;          // the node's files while open
    std::vector<unsigned long> sockets;  // the inodes of every file's socket so far
    // A usbfs node's interface 0 in the testbed's sysfs: its driver link,
    // and the driver that link names now ("" for none).
    std::string driver_link;
    std::string linked;
};

struct UmockdevBus::Impl {
    std::string root;
    GRef<UMockdevTestbed> testbed;
    // Every node served so far, unplugged ones included.
    std::vector<std::unique_ptr<Slot>> slots;
    // The usbfs slots by device index: the scenario's devices in its order,
    // then each device plugged in during the run.
    std::vector<Slot *> usbfs;
    int next_minor = 0;  // of the next hidraw node
    mutable std::mutex mu;
    std::condition_variable cv;
    Slot *held_slot = nullptr;
    GRef<UMockdevIoctlClient> held_client;
    // A held transfer whose submit was accepted: answers it, once let go.
    std::function<void()> held_answer;
    std::vector<std::string> unknown;
    // hidraw ioctls that return later, as the kernel's Feature transfer
    // returns once the reader answers or the kernel gives up on it; closing
    // cuts their waits short.
    std::vector<std::thread> later;
    bool closing = false;
};

// The caller's data at arg, resolved as len bytes; null when it cannot be.
GRef<UMockdevIoctlData> resolve(UMockdevIoctlData *d, std::size_t off, std::size_t len);

template <typename T>
T read_at(const UMockdevIoctlData *d, std::size_t off)
{
    T v{};
    if (d != nullptr && off + sizeof v <= static_cast<std::size_t>(d->data_len))
        std::memcpy(&v, d->data + off, sizeof v);
    return v;
}

template <typename T>
void write_at(UMockdevIoctlData *d, std::size_t off, T v)
{
    if (d != nullptr && off + sizeof v <= static_cast<std::size_t>(d->data_len))
        std::memcpy(d->data + off, &v, sizeof v);
}

// When `op` is the operation the scenario holds next (and holding is
// allowed), keeps the client waiting for UmockdevBus::let_go and returns
// true. The bus mutex is held.
bool hold_if_due(Slot &s, UMockdevIoctlClient *client, std::optional<Op> op, bool may_hold);

// A request no server knows: answered ENOTTY and kept for unknown_requests().
void refuse_unknown(Slot &s, UMockdevIoctlClient *client, unsigned long request);

// The model's number for the open file a request came through.
int client_of(UMockdevIoctlClient *client);

// Makes interface 0's driver link in sysfs say what the model says: usbfs
// while a file has it claimed, the kernel driver while bound, else none.
// The bus mutex is held.
void sync_driver_link(Slot &s);

// Tells the model of every file of the node that has closed since the last
// look; the bus mutex is held.
void sweep_closed(Slot &s);

// The usbfs server: answers one ioctl on a usbfs node; the bus mutex is held.
void serve_usbfs(Slot &s, UMockdevIoctlClient *client, bool may_hold);
// A usbfs node's ioctl as it comes: read from the caller, then answered
// with the bus mutex held.
void on_usbfs_ioctl(Slot &s, UMockdevIoctlClient *client);
// The hidraw server: answers one ioctl on a hidraw node; the bus mutex is held.
void serve_hidraw(Slot &s, UMockdevIoctlClient *client, bool may_hold);

}  // namespace model

#endif
