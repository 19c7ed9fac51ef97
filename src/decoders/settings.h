/* SPDX-License-Identifier: MIT */
/* Settings records: the id/length/value records of a device's settings reply,
 * as a singly linked list of heap blocks that the list's holder frees record
 * by record with flock_delete. Usable from C and C++. */
#ifndef QUODLIN_SETTINGS_H
#define QUODLIN_SETTINGS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char BYTE;

/* The tag is part of the published interface, reserved-looking or not. */
typedef struct _FLOCK { /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
    BYTE id;
    BYTE *value; /* malloc'd copy of the value bytes, or NULL */
    int len;
    struct _FLOCK *next; /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
} FLOCK;

/* A new record holding a copy of the len bytes at value, or NULL (with
 * nothing left allocated) when memory runs out. */
FLOCK *flock_new(BYTE id, BYTE *value, int len);

/* Replaces the record's value with a copy of the len bytes at value, which
 * may lie inside the record's own value. 0 on success; -1 when memory runs
 * out, and the record is then left with no value and len 0. */
int flock_set_value(FLOCK *flock, BYTE *value, int len);

/* Frees one record and its value; the rest of the list is not touched, so
 * read next before deleting. */
void flock_delete(FLOCK *block);

/* Decodes a settings reply (an optional 06, then 02 only straight after it,
 * then id/length/value records up to a 0 id, a 0 length or the end) into
 * *flock. A record that would run past the end is dropped, and parsing stops
 * if memory runs out, leaving the records decoded so far in *flock. Returns
 * the number of records, or -1 when settings is NULL or len <= 0. */
int parseFlock(BYTE *settings, int len, FLOCK **flock);

/* Prints "FID_xx=", the value in hex, " // " and the value as text. */
void flock_print(FLOCK *flock);

/* Prints every record of the list whose id is id, or all of them when id is
 * 0. Always returns -1. */
int printFid(FLOCK *flocks, int id);

#ifdef __cplusplus
}
#endif

#endif
