// SPDX-License-Identifier: MIT
// One exchange, by the path its parameters ask for: what the tool's main
// and the library's entry points call. Not public.
#ifndef QUODLIN_SEND_H
#define QUODLIN_SEND_H

#include "exchange/exchange_params.h"

// Sends cmd as p asks: over usbfs, or with p.hidraw through the hidraw
// node. A command needs at least one byte for the check byte to stand in:
// -1 otherwise, before anything starts; so is a closed standard output,
// said on stderr. With standard error closed the exchange says nothing.
// Returns 0 or a negative code.
int send_exchange(const ExchangeParams &p, unsigned char *cmd, int cmdlen);

#endif
