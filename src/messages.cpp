// SPDX-License-Identifier: MIT
#include "messages.h"

#include <cstdarg>
#include <cstdio>

#include "exchange_params.h"

// printf's own shape, so that the compiler checks every call's format
// against its arguments (the format attribute in messages.h).
void say(const ExchangeParams &p, const char *format, ...) // NOLINT(cert-dcl50-cpp)
{
    static_cast<void>(p);
    va_list args;
    va_start(args, format);
    // va_start has just set args: clang 14's analyzer misses it.
    std::vfprintf(stderr, format, args); // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
}
