// SPDX-License-Identifier: MIT
// Where every message an exchange writes on stderr goes: one place, so that
// what is done with them (as they are today: written at once, as given)
// can change for all of them together. Not public.
#ifndef QUODLIN_MESSAGES_H
#define QUODLIN_MESSAGES_H

#include <string>
#include <vector>

struct ExchangeParams;

// One message of the exchange p, printf-style, exactly as formatted; none
// when p.quiet. With p.reader_name (a reader's exchange among several at
// once), after that name, a colon and a space, and ending with a line end.
void say(const ExchangeParams &p, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Whether descriptor fd is closed in this process. A call that finds one of
// the caller's standard descriptors closed must not write to that number:
// the first file the call opens (libusb's own, say) takes it.
bool descriptor_closed(int fd);

// One step of the exchange p, told only with p.verbose: "quodlin: TEXT" and
// a line end, through the same sink as say(), on a line of its own.
void step(const ExchangeParams &p, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Each line a step.
void step_lines(const ExchangeParams &p, const std::vector<std::string> &lines);

#endif
