// SPDX-License-Identifier: MIT
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "utils.h"

namespace {

const unsigned char GET_VERSION[] = {0x02, 0x52, 0x22, 0x03, 0x71};
const unsigned char REV_ALL[] = {0x02, 0x52, 0x1f, 0x03, 0x4c};

const CMD_MAP cmdmap[] = {
    {"get_version", GET_VERSION, sizeof GET_VERSION},
    {"review_all", REV_ALL, sizeof REV_ALL},
    {nullptr, nullptr, 0},
};

int bad_format()
{
    std::fprintf(stderr, "Bad cmd format.\n%s", USAGE);
    return -1;
}

int unknown_parameter()
{
    std::fprintf(stderr, "Unknown parameter.\n %s\n", USAGE);
    return -1;
}

struct FileClose {
    void operator()(FILE *f) const { std::fclose(f); }
};

// Reads a command file's text into req.hexbuf and its bytes into req.cmd.
int read_command_file(const char *filename, Request &req)
{
    std::unique_ptr<FILE, FileClose> f(std::fopen(filename, "r"));
    if (!f) {
        std::fprintf(stderr, "Cannot open file %s: %s\n", filename, std::strerror(errno));
        return -1;
    }
    std::memset(req.hexbuf, 0, sizeof req.hexbuf);
    const size_t got = std::fread(req.hexbuf, 1, FILE_TEXT_LEN, f.get());
    if (std::ferror(f.get())) {
        std::fprintf(stderr, "Cannot read file %s: %s\n", filename, std::strerror(errno));
        return -1;
    }
    // Text that runs on past what is read would be sent cut short, with a
    // check byte that makes the cut look valid: refuse it instead. Trailing
    // blank lines, or a NUL that ends the text, are fine, up to a bound: an
    // endless stream of blanks must not keep the tool reading for ever.
    if (got == FILE_TEXT_LEN && std::memchr(req.hexbuf, '\0', got) == nullptr) {
        int c = std::fgetc(f.get());
        for (long blanks = 0; (c == ' ' || c == '\n') && blanks < TRAILING_BLANKS_MAX; ++blanks)
            c = std::fgetc(f.get());
        if (std::ferror(f.get())) {
            std::fprintf(stderr, "Cannot read file %s: %s\n", filename, std::strerror(errno));
            return -1;
        }
        if (c != EOF && c != '\0')
            return bad_format();
    }
    std::memset(req.cmd, 0, sizeof req.cmd);
    req.cmdlen = hexTouc(req.hexbuf, req.cmd, CMD_BUF_LEN);
    if (req.cmdlen < 1)
        return bad_format();
    req.optype = TYPE_CMD;
    return 0;
}

} // namespace

const char USAGE[] = "quodlin -v0acd -p0520 -h\"02 52 1f 03 4c\" -creview_all\n -l for list device";

const CMD_MAP *findcmd(const char *name)
{
    for (const CMD_MAP *e = cmdmap; e->name != nullptr; ++e)
        if (std::strcmp(e->name, name) == 0)
            return e;
    return nullptr;
}

int scan_options(int argc, const char **argv, Request &req)
{
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg[0] != '-')
            return unknown_parameter();
        const char *value = arg + 1;
        if (*value != '\0')
            ++value;
        switch (arg[1]) {
        case 'v':
            req.vid = static_cast<int>(h2ui(value, static_cast<int>(std::strlen(value))));
            break;
        case 'p':
            req.pid = static_cast<int>(h2ui(value, static_cast<int>(std::strlen(value))));
            break;
        case 'd':
            req.devpath = value;
            break;
        case 'h':
            // hexTouc only reads the text.
            req.cmdlen = hexTouc(const_cast<char *>(value), req.cmd, CMD_BUF_LEN);
            if (req.cmdlen < 1)
                return bad_format();
            req.optype = TYPE_CMD;
            break;
        case 'c':
            if (const CMD_MAP *e = findcmd(value)) {
                std::memcpy(req.cmd, e->cmd, static_cast<size_t>(e->len));
                req.cmdlen = e->len;
                req.optype = TYPE_CMD;
            }
            break;
        case 'f':
            if (read_command_file(value, req) < 0)
                return -1;
            break;
        case 'l':
            req.optype = TYPE_LIST;
            break;
        default:
            return unknown_parameter();
        }
    }
    if (req.devpath == nullptr) {
        std::snprintf(req.path, sizeof req.path, "vid_%04x:pid_%04x", static_cast<unsigned>(req.vid),
                      static_cast<unsigned>(req.pid));
        req.devpath = req.path;
    }
    return 0;
}
