// SPDX-License-Identifier: MIT
// The command line: options, the named commands and the request they build.
#ifndef QUODLIN_OPTIONS_H
#define QUODLIN_OPTIONS_H

#include <cstddef>

#include "finding/criteria.h"
#include "exchange/wait.h"

enum { TYPE_CMD = 0, TYPE_LIST = 1 };

constexpr int CMD_BUF_LEN = 1024;   // the command buffer
constexpr int FILE_TEXT_LEN = 2048; // what is read of a command file
constexpr int SELECTOR_LEN = 256;   // the built default selector
// Blanks a command file may have past FILE_TEXT_LEN before it counts as
// text that runs on.
constexpr long TRAILING_BLANKS_MAX = 65536;

struct CMD_MAP {
    const char *name;
    const unsigned char *cmd;
    int len;
};

extern const char USAGE[];

// The first entry named exactly name, or nullptr.
const CMD_MAP *findcmd(const char *name);

// One request, as the arguments give it.
struct Request {
    int vid = 0x0acd;
    int pid = 0x0520;
    const char *selector = nullptr; // the -d value, or default_selector once built
    unsigned char cmd[CMD_BUF_LEN]; // left uncleared, as only cmdlen bytes count
    int cmdlen = 0;
    int optype = TYPE_LIST;
    bool hidraw = false;        // --hidraw: send through the hidraw node
    bool long_listing = false;  // --long: list each device with its fields
    bool json = false;          // --json: JSON Lines on stdout
    bool records = false;       // --records: a reply's settings records in place of its reports
    bool verbose = false;       // --verbose: tell each step of an exchange on stderr
    bool all = false;           // --all: send to every matching device at once
    const char *port = nullptr; // the --port value, once checked
    Criteria criteria;          // --port and --serial, as read
    int wait = WAIT_NONE;       // --wait: how long to wait for the device (wait.h)
    int timeout_ms = 0;         // --timeout: each usbfs transfer's bound in ms; 0 for none
    char default_selector[SELECTOR_LEN] = {};
    char hexbuf[FILE_TEXT_LEN + 1] = {}; // room for the terminating NUL
    bool help = false;                   // --help: print the help instead
    bool version = false;                // --version: print the version instead
};

// Applies argv[1..argc-1] to req and builds the default selector.
// Returns 0, or -1 after saying on stderr what was wrong with the arguments.
int scan_options(int argc, const char **argv, Request &req);

// The --help text on stdout: the usage text, then a line for each option.
// Returns 0, or -1 after saying on stderr that stdout could not be written.
int print_help();

// "quodlin VERSION" on stdout; returns as print_help does.
int print_version(const char *version);

#endif
