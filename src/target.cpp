// SPDX-License-Identifier: MIT
#include "target.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "device.h"
#include "hidraw.h"
#include "lookup.h"
#include "usbfs.h"
#include "watch_process.h"

namespace {

bool given(const char *text) { return text != nullptr && text[0] != '\0'; }

} // namespace

int send_to_target(const quodlin_target *target, unsigned char *cmd, int cmdlen, const LeaseHooks *hooks)
{
    if (target == nullptr)
        return -1;
    // Only the fields the caller's struct has: a caller built against an
    // older device.h knows nothing of later ones, which are not given. A
    // field the size cuts through is not given either: part of a pointer
    // would be read as some other address.
    constexpr std::array<std::size_t, 4> ends{offsetof(quodlin_target, selector) + sizeof(quodlin_target::selector),
                                              offsetof(quodlin_target, port) + sizeof(quodlin_target::port),
                                              offsetof(quodlin_target, serial) + sizeof(quodlin_target::serial),
                                              offsetof(quodlin_target, hidraw) + sizeof(quodlin_target::hidraw)};
    // The fields lie in order: the last the size reaches ends what counts.
    const auto *past = std::find_if(ends.begin(), ends.end(), [&](std::size_t end) { return end > target->size; });
    const std::size_t whole = past == ends.begin() ? 0 : *(past - 1);
    quodlin_target known{};
    std::memcpy(&known, target, whole);

    Target t;
    if (given(known.selector))
        t.selector = known.selector;
    if (given(known.port) && !parse_port_path(known.port, t.criteria.port))
        return -1;
    if (given(known.serial)) {
        t.criteria.has_serial = true;
        t.criteria.serial = known.serial;
    }
    if (t.selector == nullptr && !t.criteria.any())
        return -1;
    return known.hidraw != 0 ? hidraw_send(t, cmd, cmdlen) : usbfs_send(t, cmd, cmdlen, hooks);
}

extern "C" int dev_send_cmd_to(const struct quodlin_target *target, unsigned char *cmd, int cmdlen)
{
    // The caller gets a watcher of its own, as with dev_send_cmd; it starts
    // only when interface 0 is about to be taken.
    WatchProcess watcher;
    const LeaseHooks hooks = watch_process_hooks(watcher);
    return send_to_target(target, cmd, cmdlen, &hooks);
}
