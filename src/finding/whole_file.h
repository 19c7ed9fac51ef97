// SPDX-License-Identifier: MIT
// A small file read whole: a sysfs value, or the process's own maps. Not
// public.
#ifndef QUODLIN_WHOLE_FILE_H
#define QUODLIN_WHOLE_FILE_H

#include <string>

// What the file at path holds, read through a close-on-exec file of our own
// (no program another thread starts meanwhile inherits it). "" when it
// cannot be opened.
std::string whole_file(const char *path);

#endif
