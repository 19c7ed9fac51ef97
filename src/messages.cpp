// SPDX-License-Identifier: MIT
#include "messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include <fcntl.h>

#include "exchange_params.h"

// printf's own shape, so that the compiler checks every call's format
// against its arguments (the format attribute in messages.h).
void say(const ExchangeParams &p, const char *format, ...) // NOLINT(cert-dcl50-cpp)
{
    if (p.quiet)
        return;
    va_list args;
    va_start(args, format);
    // va_start has just set args: clang 14's analyzer misses it.
    std::vfprintf(stderr, format, args); // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
}

bool descriptor_closed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }
