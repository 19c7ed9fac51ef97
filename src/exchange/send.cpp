// SPDX-License-Identifier: MIT
#include "exchange/send.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "exchange/elsewhere.h"
#include "exchange/hidraw.h"
#include "process/in_flight_files.h"
#include "exchange/messages.h"
#include "exchange/usbfs.h"

int send_exchange(const ExchangeParams &p, unsigned char *cmd, int cmdlen)
{
    if (cmd == nullptr || cmdlen < 1)
        return -1;
    // A caller's closed standard descriptor is a free number that the
    // exchange's own first file would take: with stdout closed the reply
    // would go into it, so nothing starts, as the tool refuses to; with
    // stderr closed the exchange runs and says nothing. The caller's
    // descriptors are left as they are.
    ExchangeParams q = p;
    q.quiet = p.quiet || descriptor_closed(STDERR_FILENO);
    if (descriptor_closed(STDOUT_FILENO)) {
        say(q, "Cannot write output: %s\n", std::strerror(EBADF));
        return -1;
    }
    // A child forked while libusb was busy in the parent leaves libusb be.
    if (libusb_inherited())
        return exchange_elsewhere(q, cmd, cmdlen);
    return q.hidraw ? hidraw_exchange(q, cmd, cmdlen) : usbfs_exchange(q, cmd, cmdlen);
}
