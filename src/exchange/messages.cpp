// SPDX-License-Identifier: MIT
#include "exchange/messages.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "exchange/explain.h"
#include "exchange/request.h"
#include "finding/find.h"
#include "output/output.h"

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
void emit(ExchangeState &x, const char *text, std::size_t len)
{
    if (len == 0 || x.quiet)
        return;
    std::string line;
    if (x.request.reader_name != nullptr) {
        line = as_reader(x.request.reader_name, text, len);
        text = line.data();
        len = line.size();
    }
    if (x.request.json || x.request.records)
        x.messages.emplace_back(text, len);
    std::fwrite(text, 1, len, stderr);
    x.line_open = text[len - 1] != '\n';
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

void emit_step(ExchangeState &x, const std::string &text)
{
    const std::string line = (x.line_open ? "\nquodlin: " : "quodlin: ") + text + "\n";
    emit(x, line.data(), line.size());
}

} // namespace

// printf's own shape, so that the compiler checks every call's format
// against its arguments (the format attribute in messages.h).
void say(ExchangeState &x, const char *format, ...) // NOLINT(cert-dcl50-cpp)
{
    if (x.quiet)
        return;
    va_list args;
    va_start(args, format);
    // va_start has just set args: clang 14's analyzer misses it.
    const std::string text = formatted(format, args); // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
    emit(x, text.data(), text.size());
}

void step(ExchangeState &x, const char *format, ...) // NOLINT(cert-dcl50-cpp)
{
    if (!x.request.verbose)
        return;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    // In a buffer of its own where it fits, as a call in a child forked
    // from a caller with threads takes its steps too (elsewhere.h), where
    // the allocator's locks may be held.
    std::array<char, 512> line{};
    const int head = std::snprintf(line.data(), line.size(), "%s", x.line_open ? "\nquodlin: " : "quodlin: ");
    const std::size_t room = line.size() - static_cast<std::size_t>(head) - 1;
    // va_start has just set args: clang 14's analyzer misses it.
    const int n = std::vsnprintf(line.data() + head, room, format, args); // NOLINT(clang-analyzer-valist.Uninitialized)
    const Request &r = x.request;
    if (n >= 0 && static_cast<std::size_t>(n) < room && r.reader_name == nullptr && !r.json && !r.records) {
        const std::size_t len = static_cast<std::size_t>(head) + static_cast<std::size_t>(n);
        line[len] = '\n';
        emit(x, line.data(), len + 1);
    } else {
        emit_step(x, formatted(format, again));
    }
    va_end(again);
    va_end(args);
}

void step_lines(ExchangeState &x, const std::vector<std::string> &lines)
{
    if (!x.request.verbose)
        return;
    for (const std::string &l : lines)
        emit_step(x, l);
}

void say_not_found(ExchangeState &x)
{
    if (x.looking)
        return;
    const Request &r = x.request;
    const std::string criteria = criteria_text(r.criteria);
    // Without a selector the criteria alone say what was looked for.
    const char *tail = criteria.c_str() + (r.selector == nullptr && !criteria.empty() ? 1 : 0);
    say(x, "Device not found: %s%s\n", r.selector != nullptr ? r.selector : "", tail);
}

void say_no_match(ExchangeState &x)
{
    say_not_found(x);
    if (!x.looking && x.request.verbose)
        step_lines(x, no_match_text(x.request.selector, x.request.criteria, x.request.wait != WAIT_NONE));
}

int usb_started(ExchangeState &x, int rc)
{
    if (rc < 0)
        step(x, "could not start libusb: %s", result_words(rc));
    return rc;
}

void say_output_error(ExchangeState &x, int err)
{
    const std::string text = output_error_text(err);
    if (!text.empty())
        say(x, "%s", text.c_str());
}
