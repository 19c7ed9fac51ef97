// SPDX-License-Identifier: MIT
// The command line: options, the named commands and the request they build.
#ifndef QUODLIN_OPTIONS_H
#define QUODLIN_OPTIONS_H

#include <cstddef>
#include <vector>

#include "exchange/request.h"

enum { TYPE_CMD = 0, TYPE_LIST = 1 };

constexpr int CMD_BUF_LEN = 1024;   // the command buffer
constexpr int FILE_TEXT_LEN = 2048; // what is read of a command file
constexpr int SELECTOR_LEN = 256;   // the built default selector
// Blanks a command file may have past FILE_TEXT_LEN before it counts as
// text that runs on.
constexpr long TRAILING_BLANKS_MAX = 65536;
// What a list of commands (--commands) may hold: commands, and bytes of text.
constexpr std::size_t LIST_COMMANDS_MAX = 1000;
constexpr std::size_t LIST_TEXT_MAX = 1 << 20;

struct CMD_MAP {
    const char *name;
    const unsigned char *cmd;
    int len;
};

extern const char USAGE[];

// The first entry named exactly name, or nullptr.
const CMD_MAP *findcmd(const char *name);

// What the arguments ask, the exchange's request among it: the options
// build the very request the exchange reads.
struct CommandLine {
    int vid = 0x0acd;
    int pid = 0x0520;
    unsigned char cmd[CMD_BUF_LEN]; // left uncleared, as only cmdlen bytes count
    int cmdlen = 0;
    int optype = TYPE_LIST;
    // -d (the selector, or default_selector once built), --hidraw,
    // --port, --serial, --wait, --timeout, --json, --records, --verbose.
    Request request;
    bool long_listing = false; // --long: list each device with its fields
    bool descriptor = false;   // --descriptor: list each device with its report descriptor
    bool all = false;          // --all: send to every matching device at once
    // --commands: the list, which request.commands points to while it is
    // the operation.
    std::vector<ListedCommand> commands;
    char default_selector[SELECTOR_LEN] = {};
    char hexbuf[FILE_TEXT_LEN + 1] = {}; // room for the terminating NUL
    bool help = false;                   // --help: print the help instead
    bool version = false;                // --version: print the version instead
};

// Applies argv[1..argc-1] to cl and builds the default selector.
// Returns 0, or -1 after saying on stderr what was wrong with the arguments.
int scan_options(int argc, const char **argv, CommandLine &cl);

// The --help text on stdout: the usage text, then a line for each option.
// Returns 0, or -1 after saying on stderr that stdout could not be written.
int print_help();

// "quodlin VERSION" on stdout; returns as print_help does.
int print_version(const char *version);

#endif
