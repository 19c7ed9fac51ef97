// SPDX-License-Identifier: MIT
// The exchanges and listings of a child forked without exec while libusb
// was in use in the parent (libusb_inherited, in_flight_files.h): the
// child's copy of libusb's state may have its locks held by threads it does
// not have, so each runs in a fresh process, quodlin-exchange
// (exchange_program.cpp), started as the watcher is. It writes on the
// caller's own stdout and stderr what the call would have written, and the
// call returns what it returns. Not public.
#ifndef QUODLIN_ELSEWHERE_H
#define QUODLIN_ELSEWHERE_H

#include <string_view>

struct ExchangeState;

// How the call and quodlin-exchange talk over the socket between them: the
// call writes STOP_NOTE when a stop request comes; quodlin-exchange writes
// "RESULT LAST SIGPIPE\n" once it is done and its output is out: what the
// call returns, the last byte of the command as the exchange left it (the
// check byte, once one was sent), and 1 when a write met a closed pipe.
constexpr std::string_view STOP_NOTE = "stop\n";

// What the arguments of quodlin-exchange start with.
constexpr std::string_view ELSEWHERE_SEND = "send";
constexpr std::string_view ELSEWHERE_LIST = "list";

// What a call returns when no fresh process could run its exchange: none is
// installed beside the library, or a system call failed. Said as a step.
constexpr int ELSEWHERE_NONE = -12; // LIBUSB_ERROR_NOT_SUPPORTED
// What it returns when that process ended without saying how the exchange
// went.
constexpr int ELSEWHERE_LOST = -99; // LIBUSB_ERROR_OTHER

// The exchange x's request asks for, run by quodlin-exchange; with the stop
// requests passed on, and a SIGPIPE raised here where a write there met a
// closed pipe, as the call would have met it. The request is a library
// caller's (no answers, share or reader: quodlin-exchange has a watcher of
// its own). What the caller left in stdout's buffer is written first.
int exchange_elsewhere(ExchangeState &x, unsigned char *cmd, int cmdlen);

// print_devs(vid, pid), run by quodlin-exchange.
int list_elsewhere(int vid, int pid, bool quiet);

#endif
