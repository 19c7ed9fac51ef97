// SPDX-License-Identifier: MIT
#include "messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include <fcntl.h>

#include "answers.h"
#include "exchange_params.h"

// printf's own shape, so that the compiler checks every call's format
// against its arguments (the format attribute in messages.h).
void say(const ExchangeParams &p, const char *format, ...) // NOLINT(cert-dcl50-cpp)
{
    if (p.quiet)
        return;
    va_list args;
    va_start(args, format);
    if (p.answers == nullptr) {
        // va_start has just set args: clang 14's analyzer misses it.
        std::vfprintf(stderr, format, args); // NOLINT(clang-analyzer-valist.Uninitialized)
        va_end(args);
        return;
    }
    // Kept as written, for the end object, and written as without: a
    // message of any length, as stderr takes it whole.
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args); // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    text.pop_back();
    p.answers->messages.push_back(text);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

bool descriptor_closed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }
