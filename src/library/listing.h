// SPDX-License-Identifier: MIT
// Listing the reader's devices (print_devs is in device.h, the tool's -l in
// main), and waiting for one to list (--wait). Not public; no libusb here.
#ifndef QUODLIN_LISTING_H
#define QUODLIN_LISTING_H

#include "finding/sysfs.h"

// How a listing shows each device: its name alone, its name and its fields
// (--long), or those as a JSON object (--json).
enum class ListForm : unsigned char { Names, Long, Json };

// The devices of these ids (pid -1: every product of the vendor) that have
// the criteria's port path and serial number, one a line, in the form
// given; with descriptor (--descriptor), each with interface 0's report
// descriptor after its line, or in its object, and a blank line between
// devices. Returns 0, a negative libusb code, or -1 after an output or
// descriptor error, said on stderr unless quiet; unended, when given,
// tells whether what was said has no line end.
int list_devices(int vid, int pid, const Criteria &criteria, ListForm form, bool quiet = false, bool *unended = nullptr,
                 bool descriptor = false);

// Whether a device of these ids with the criteria is there, as
// list_devices would list it, udev has finished with it and it has its
// interface 0 (unless its configuration has none): 1, 0, or a negative
// libusb code (-1 for a descriptor that cannot be read). libusb must be
// initialised.
int any_listed(int vid, int pid, const Criteria &criteria);

// For a listing with --wait: waits (as an exchange waits for its reader)
// until a device of these ids with the criteria is there as a command takes
// it (any_listed). Returns 0 then, at once without a wait, or
// LIBUSB_ERROR_NO_DEVICE having said "Device not found: vid_%04x:pid_%04x"
// with the criteria when the bound passed first, or the code of a failed
// lookup.
int wait_for_listing(int vid, int pid, const Criteria &criteria, int wait);

#endif
