/* SPDX-License-Identifier: MIT */
/* A program built against the device.h of a release (released/VERSION/,
 * each a copy of that release's header) and run against today's library,
 * as a program built then runs after an upgrade:
 *
 *   released_caller FILL [WAIT]
 *       fills the whole struct quodlin_target with the byte FILL (hex)
 *       first, as a stack that held something else leaves its padding,
 *       then sets each field its header has: size to sizeof the struct,
 *       the default selector, no port or serial, usbfs, and with 0.3's
 *       header wait to WAIT (default 0) and timeout_ms to 0; sends
 *       review_all with dev_send_cmd_to. The reply lines are the library's
 *       own on stdout; "size N result R" goes to stderr.
 * Exit status 0 when the call was made, 2 for bad arguments. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "device.h"

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3)
        return 2;
    unsigned char review_all[] = {0x02, 0x52, 0x1f, 0x03, 0x4c};
    struct quodlin_target t;
    memset(&t, (int)strtol(argv[1], NULL, 16), sizeof t);
    t.size = sizeof t;
    t.selector = "vid_0acd:pid_0520";
    t.port = NULL;
    t.serial = NULL;
    t.hidraw = 0;
#if QUODLIN_RELEASE_HEADER >= 3
    t.wait = argc == 3 ? atoi(argv[2]) : 0;
    t.timeout_ms = 0;
#else
    if (argc == 3)
        return 2;
#endif
    const int r = dev_send_cmd_to(&t, review_all, sizeof review_all);
    fprintf(stderr, "size %zu result %d\n", t.size, r);
    return 0;
}
