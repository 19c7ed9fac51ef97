// SPDX-License-Identifier: MIT
// The seam between an exchange and the ways of reaching the reader. Each
// transport is one backend file: a type that the path (exchange.h) is
// instantiated with, which opens the reader, takes it (claims interface 0,
// or opens its hidraw node), moves Feature report 0 of interface 0 each way
// and hands it back; and the one Transport below that names it. A request
// says which (Request::transport), chosen once where the request is made.
// Not public.
#ifndef QUODLIN_TRANSPORT_H
#define QUODLIN_TRANSPORT_H

struct ExchangeState;

// 1 when data is the end-of-reply report (0x15, then len - 1 zero bytes):
// the one report that ends a reply (exchange.cpp).
int isNAK(unsigned char *data, int len);

// Sleeps ms milliseconds; a signal cuts the sleep short (exchange.cpp).
void msleep(long ms);

struct Transport {
    const char *name;
    // The whole exchange for the state's request over this transport (the
    // path, exchange.h, instantiated with the backend): cmd and cmdlen (at
    // least 1) are the caller's to check. Returns 0 or a negative code.
    int (*exchange)(ExchangeState &x, unsigned char *cmd, int cmdlen);
};

// Over usbfs: interface 0 taken from its kernel driver for the length of
// the exchange, and given back whatever path leaves it (usbfs.cpp).
extern const Transport USBFS;
// Through the hidraw node of interface 0: the kernel's HID driver keeps the
// interface and carries the Feature reports (hidraw.cpp).
extern const Transport HIDRAW;

#endif
