// SPDX-License-Identifier: MIT
// The objects --json prints, each as one line: a listed device, a reply
// report, a settings record, and the end of an exchange. Not public; no
// libusb here.
#ifndef QUODLIN_JSON_OBJECTS_H
#define QUODLIN_JSON_OBJECTS_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "output/output.h"
#include "finding/sysfs.h"

// A device as a long listing shows it: its name, its ids as 4-digit
// lowercase hex, its bus and address as numbers, then its port path ("" for
// none) and its facts, as json_value writes them, null where there is
// nothing to tell.
std::string device_object(std::string_view name, int vid, int pid, int bus, int address, std::string_view port,
                          const DeviceFacts &facts);

// One reply report, as read from reader: its bytes as hex pairs. Under a
// list of commands, command (1-based) says whose reply it is; 0 for none.
std::string report_object(std::string_view reader, const unsigned char (&report)[REPORT_LEN], std::size_t command = 0);

// One settings record of the reply: id, value as hex pairs, and value as
// the text column of a record line; command as for a report.
std::string record_object(std::string_view reader, int id, const unsigned char *value, int len,
                          std::size_t command = 0);

// The end of an exchange: the reader (null when none was found), the exit
// status the run ends with, and each message stderr carried, as written
// (as json_value writes a value). Under a list, commands says how many of
// its commands ran (-1: no list).
std::string end_object(std::string_view reader, int status, const std::vector<std::string> &messages,
                       long commands = -1);

#endif
