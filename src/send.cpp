// SPDX-License-Identifier: MIT
#include "send.h"

#include "hidraw.h"
#include "usbfs.h"

int send_exchange(const ExchangeParams &p, unsigned char *cmd, int cmdlen)
{
    if (cmd == nullptr || cmdlen < 1)
        return -1;
    return p.hidraw ? hidraw_exchange(p, cmd, cmdlen) : usbfs_exchange(p, cmd, cmdlen);
}
