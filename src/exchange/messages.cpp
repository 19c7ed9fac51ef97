// SPDX-License-Identifier: MIT
#include "exchange/messages.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include <fcntl.h>

#include "exchange/answers.h"
#include "exchange/exchange_params.h"

namespace {

// A message of one reader's exchange among several (--all): after the
// reader's name, a colon and a space, and with a line end whether or not it
// has one alone.
std::string as_reader(const char *name, const char *text, std::size_t len)
{
    std::string line(name);
    line += ": ";
    line.append(text, len);
    if (line.back() != '\n')
        line += '\n';
    return line;
}

// Where every message and step goes: stderr, as given (with --all after
// the reader's name), in one write so that the messages of readers at once
// never mix, and for --json's end object the list of them, each as written.
void emit(const ExchangeParams &p, const char *text, std::size_t len)
{
    if (len == 0 || p.quiet)
        return;
    std::string line;
    if (p.reader_name != nullptr) {
        line = as_reader(p.reader_name, text, len);
        text = line.data();
        len = line.size();
    }
    if (p.answers != nullptr)
        p.answers->messages.emplace_back(text, len);
    std::fwrite(text, 1, len, stderr);
    p.line_open = text[len - 1] != '\n';
}

// The text of format and args, whole however long.
__attribute__((format(printf, 1, 0))) std::string formatted(const char *format, va_list args)
{
    va_list again;
    va_copy(again, args);
    std::array<char, 512> buf{};
    // The caller's va_start set args: clang 14's analyzer misses it.
    const int n = std::vsnprintf(buf.data(), buf.size(), format, args); // NOLINT(clang-analyzer-valist.Uninitialized)
    std::string text;
    if (n >= 0 && static_cast<std::size_t>(n) < buf.size()) {
        text.assign(buf.data(), static_cast<std::size_t>(n));
    } else if (n > 0) {
        text.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<std::size_t>(n));
    }
    va_end(again);
    return text;
}

void emit_step(const ExchangeParams &p, const std::string &text)
{
    const std::string line = (p.line_open ? "\nquodlin: " : "quodlin: ") + text + "\n";
    emit(p, line.data(), line.size());
}

} // namespace

// printf's own shape, so that the compiler checks every call's format
// against its arguments (the format attribute in messages.h).
void say(const ExchangeParams &p, const char *format, ...) // NOLINT(cert-dcl50-cpp)
{
    if (p.quiet)
        return;
    va_list args;
    va_start(args, format);
    // va_start has just set args: clang 14's analyzer misses it.
    const std::string text = formatted(format, args); // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
    emit(p, text.data(), text.size());
}

void step(const ExchangeParams &p, const char *format, ...) // NOLINT(cert-dcl50-cpp)
{
    if (!p.verbose)
        return;
    va_list args;
    va_start(args, format);
    const std::string text = formatted(format, args); // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
    emit_step(p, text);
}

void step_lines(const ExchangeParams &p, const std::vector<std::string> &lines)
{
    if (!p.verbose)
        return;
    for (const std::string &l : lines)
        emit_step(p, l);
}

bool descriptor_closed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }
