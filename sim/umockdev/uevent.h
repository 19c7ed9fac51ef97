// SPDX-License-Identifier: MIT
// udev's events, as a process under libumockdev-preload receives them: a
// udev monitor there listens on a socket in the testbed's directory, and an
// event is one datagram to it in udev's own format. umockdev's own sender
// resolves the device through libudev in the calling process, which only
// works when that process runs under the preload too; this one reads the
// testbed's files directly.
#ifndef QUODLIN_SIM_UMOCKDEV_UEVENT_H
#define QUODLIN_SIM_UMOCKDEV_UEVENT_H

#include <string>

namespace model {

// Tells every udev listener of the testbed at root that `action` ("add",
// "remove", ...) happened to the device at syspath ("/sys/devices/...").
void send_uevent(const std::string &root, const std::string &syspath, const char *action);

}  // namespace model

#endif
