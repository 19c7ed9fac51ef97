/* SPDX-License-Identifier: MIT */
/* A C program holding a record list: it includes the header as C, and frees
 * the blocks itself with free(), which only works if they came from malloc. */
#include <stdlib.h>

#include "c_caller.h"
#include "decoders/settings.h"

int c_parse_and_free(BYTE *settings, int len)
{
    FLOCK *head = NULL;
    int n = parseFlock(settings, len, &head);
    while (head != NULL) {
        FLOCK *next = head->next;
        free(head->value);
        free(head);
        head = next;
    }
    return n;
}
