// SPDX-License-Identifier: MIT
// What one exchange is asked to do: handed down the path from its entry
// point (the tool's main, or a library call) to the messages it writes. New
// wishes for an exchange go here, so that no function on the way needs a
// parameter more. Not public.
#ifndef QUODLIN_EXCHANGE_PARAMS_H
#define QUODLIN_EXCHANGE_PARAMS_H

#include "finding/criteria.h"

struct ExchangeAnswers;
struct LineShare;
struct Watcher;
// The tag names the same type as libusb.h's typedef.
struct libusb_device;

struct ExchangeParams {
    // What picks the reader: a text its name holds (null: any name), and
    // where it is plugged and its serial number, where given.
    const char *selector = nullptr;
    Criteria criteria;
    // Through the hidraw node of interface 0 rather than over usbfs.
    bool hidraw = false;
    // Told when interface 0 is taken and when it is back (null: none).
    Watcher *watcher = nullptr;
    // The caller's standard error was closed when the call began: the
    // exchange writes no message, as the number may be one of its own files
    // by the time it would.
    bool quiet = false;
    // What the tool's --json and --records ask of it (null: reply lines,
    // and messages only on stderr).
    ExchangeAnswers *answers = nullptr;
    // Each step told on stderr (--verbose, QUODLIN_VERBOSE=1).
    bool verbose = false;
    // Whether the last message written ended without a line end: a step
    // line after it starts on a line of its own. The one thing the sink
    // itself keeps of an exchange.
    mutable bool line_open = false;
    // How long to wait for the reader when it is not there yet: WAIT_NONE
    // (0), WAIT_FOREVER (-1) or seconds (wait.h).
    int wait = 0;
    // Set on a look for the reader while the wait goes on: one not there
    // yet is no news, so "Device not found" is not said.
    bool looking = false;
    // Each SET_REPORT's and GET_REPORT's bound in ms; 0 for none.
    int timeout_ms = 0;
    // The reader itself, found already by the caller, who holds it and
    // keeps libusb's session for it (null: found by selector and criteria).
    libusb_device *reader = nullptr;
    // Among the exchanges of several readers at once (--all): the reader's
    // name, which every reply line and every message of this exchange
    // starts with (null: none), and what their reply lines share of stdout.
    const char *reader_name = nullptr;
    LineShare *share = nullptr;
};

#endif
