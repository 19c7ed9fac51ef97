/* SPDX-License-Identifier: MIT */
/* Included ahead of every source of the shared library, which is compiled
 * with hidden visibility: the declarations of the public headers, seen here
 * first, are the only ones that keep default visibility. The headers
 * themselves stay free of export macros. */
#pragma GCC visibility push(default)
#include "library/device.h"
#include "decoders/settings.h"
#pragma GCC visibility pop
