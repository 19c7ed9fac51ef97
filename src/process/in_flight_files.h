// SPDX-License-Identifier: MIT
// What a child forked without exec does as it starts with the exchanges
// in flight at the fork. It closes their files: each run's turn file, and
// libusb's file of the usbfs node it has open. A child that kept them would keep the run's turn
// at the reader, and with the usbfs file the claim of interface 0, for as
// long as it lives, the caller gone or not. They are closed, never
// unlocked: the lock belongs to the open file, which the parent shares,
// and is still the parent's turn. Not public.
#ifndef QUODLIN_IN_FLIGHT_FILES_H
#define QUODLIN_IN_FLIGHT_FILES_H

// One such file, from keep() until forget() or the end of this. Where more
// are in flight than there is room for, the file is left to the child (the
// watcher still waits for a claim it keeps).
class ClosedInChild {
public:
    ClosedInChild() = default;
    ClosedInChild(const ClosedInChild &) = delete;
    ClosedInChild &operator=(const ClosedInChild &) = delete;
    ~ClosedInChild() { forget(); }

    // A child forked from now on closes fd (none for -1).
    void keep(int fd);
    // Called before fd is closed, so that a child forked later never closes
    // a number that has become another file.
    void forget();

private:
    int place_ = -1;
};

// Held by an exchange while it opens a file it will keep, and finds out
// which it is: no other exchange of the process opens one meanwhile, so the
// one new file is this one's. A child forked meanwhile starts with it free.
class OpeningAlone {
public:
    OpeningAlone();
    OpeningAlone(const OpeningAlone &) = delete;
    OpeningAlone &operator=(const OpeningAlone &) = delete;
    ~OpeningAlone();
};

// Held by a thread from before it starts libusb's default context until
// after it has ended it: a child forked meanwhile without exec starts with
// libusb's state as the parent's threads had it at the fork, its locks
// perhaps held by threads the child does not have, and its files the
// parent's. Such a child never calls libusb: its exchanges run in a fresh
// process (elsewhere.h).
class LibusbInUse {
public:
    LibusbInUse();
    LibusbInUse(const LibusbInUse &) = delete;
    LibusbInUse &operator=(const LibusbInUse &) = delete;
    ~LibusbInUse();
};

// Whether this process is such a child, or a child of one: true for the
// rest of its life, as the parent's libusb state it copied never ends.
bool libusb_inherited();

#endif
