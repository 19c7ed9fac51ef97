// SPDX-License-Identifier: MIT
// One exchange: what it is asked (the Request, a value the caller builds
// and nothing below reads but to follow it), and what it changes as it
// goes (the ExchangeState, passed explicitly). The tool's command line, the
// library's entry points and --all's readers build a Request; the path
// (exchange.h) reads it. Not public.
#ifndef QUODLIN_REQUEST_H
#define QUODLIN_REQUEST_H

#include <cstddef>
#include <string>
#include <vector>

#include "exchange/transport.h"
#include "finding/sysfs.h"
#include "finding/wait.h"

struct LineShare;

// One command of a list (--commands): its bytes, the last one the place of
// the check byte, and the line it was given as, for what --verbose says.
struct ListedCommand {
    std::vector<unsigned char> bytes;
    std::string text;
};

// The tag names the same type as libusb.h's typedef.
struct libusb_device;

// The most a transfer's bound (--timeout) may be, in ms.
constexpr int TIMEOUT_MS_MAX = 3600000;

struct Request {
    // What picks the reader: a text its name holds (null: any name), and
    // where it is plugged and its serial number, where given.
    const char *selector = nullptr;
    Criteria criteria;
    // How the exchange reaches the reader, chosen where the request is made.
    const Transport *transport = &USBFS;
    // A watcher (quodlin-watch) is started just before interface 0 is taken
    // from its driver, to give it back should the caller die first.
    bool watched = false;
    // How long to wait for the reader when it is not there yet: WAIT_NONE
    // (0), WAIT_FOREVER (-1) or seconds (wait.h).
    int wait = WAIT_NONE;
    // Each SET_REPORT's and GET_REPORT's bound in ms; 0 for none.
    int timeout_ms = 0;
    // Each step told on stderr (--verbose, QUODLIN_VERBOSE=1).
    bool verbose = false;
    // What the tool's --json and --records ask of it: report objects in
    // place of reply lines and an end object; the reports kept and decoded
    // as settings records, not printed.
    bool json = false;
    bool records = false;
    // Among the exchanges of several readers at once (--all): the reader
    // itself, found already by the caller, who holds it and keeps libusb's
    // session for it (null: found by selector and criteria); its name,
    // which every reply line and every message of this exchange starts with
    // (null: none); and what their reply lines share of stdout.
    libusb_device *reader = nullptr;
    const char *reader_name = nullptr;
    LineShare *share = nullptr;
    // A list of commands (--commands), sent in its order in place of the
    // one command the exchange is given, all within one turn and one hold
    // of the reader; the first that fails ends it (null: the one command).
    const std::vector<ListedCommand> *commands = nullptr;
};

// What --records keeps of a reply: the reports before the end-of-reply
// report, up to a limit (answers.h).
struct KeptReply {
    std::vector<unsigned char> bytes;
    bool full = false; // past the limit: nothing more is kept
};

// Made as ExchangeState{request}.
struct ExchangeState {
    const Request &request;
    // The caller's standard error was closed when the exchange began: it
    // writes no message, as the number may be one of its own files by the
    // time it would.
    bool quiet = false;
    // Set on a look for the reader while the wait goes on: one not there
    // yet is no news, so "Device not found" is not said.
    bool looking = false;
    // Whether the last message written ended without a line end: a step
    // line after it starts on a line of its own.
    bool line_open = false;
    // The reader's name, once one was found, and each message said, as
    // written: what --json's objects carry.
    std::string reader{};
    std::vector<std::string> messages{};
    // --records' reports, and whether stdout took a line no more, after
    // which nothing more is tried.
    KeptReply kept{};
    bool output_failed = false;
    // Under a list: the command under way (1-based; 0 before the first, and
    // outside a list), and --records' reports of the commands before it.
    std::size_t command = 0;
    std::vector<KeptReply> kept_before{};
};

#endif
