// SPDX-License-Identifier: MIT
// Where every message an exchange writes on stderr goes: one place, so that
// what is done with them (as they are today: written at once, as given,
// and kept for --json's end object) can change for all of them together.
// Not public.
#ifndef QUODLIN_MESSAGES_H
#define QUODLIN_MESSAGES_H

#include <string>
#include <vector>

struct ExchangeState;

// One message of the exchange x, printf-style, exactly as formatted; none
// when x.quiet. With the request's reader_name (a reader's exchange among
// several at once), after that name, a colon and a space, and ending with a
// line end.
void say(ExchangeState &x, const char *format, ...) __attribute__((format(printf, 2, 3)));

// One step of the exchange x, told only with the request's verbose:
// "quodlin: TEXT" and a line end, through the same sink as say(), on a line
// of its own.
void step(ExchangeState &x, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Each line a step.
void step_lines(ExchangeState &x, const std::vector<std::string> &lines);

// "Device not found: SELECTOR", and the criteria given; nothing while the
// wait for the reader goes on (x.looking).
void say_not_found(ExchangeState &x);

// The same where no device matches at all, and under --verbose what was
// looked for, what there is instead and what to try. libusb must be
// initialised.
void say_no_match(ExchangeState &x);

// libusb's start for a look at the readers, whose result is rc: rc, said
// as a step when it failed. (No fixed message says it: a start that fails
// in the middle of a wait would end the run unexplained.)
int usb_started(ExchangeState &x, int rc);

// An output error of the exchange, as output_error_text says it (nothing
// for a closed pipe).
void say_output_error(ExchangeState &x, int err);

#endif
