// SPDX-License-Identifier: MIT
// Where every message an exchange writes on stderr goes: one place, so that
// what is done with them (as they are today: written at once, as given)
// can change for all of them together. Not public.
#ifndef QUODLIN_MESSAGES_H
#define QUODLIN_MESSAGES_H

struct ExchangeParams;

// One message of the exchange p, printf-style, exactly as formatted.
void say(const ExchangeParams &p, const char *format, ...) __attribute__((format(printf, 2, 3)));

#endif
