// SPDX-License-Identifier: MIT
// The files of the exchanges in flight that a child forked without exec
// closes as it starts: each run's turn file, and libusb's file of the
// usbfs node it has open. A child that kept them would keep the run's turn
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

#endif
