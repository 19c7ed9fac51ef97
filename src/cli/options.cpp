// SPDX-License-Identifier: MIT
#include "cli/options.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "finding/sysfs.h"
#include "text/hex.h"
#include "output/output.h"
#include "text/values.h"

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

// The same, and under --verbose a line more on what was meant.
int unknown_parameter(bool verbose, const std::string &meant)
{
    unknown_parameter();
    if (verbose && !meant.empty())
        std::fprintf(stderr, "quodlin: %s\n", meant.c_str());
    return -1;
}

// Flushes stdout and says on stderr if what was printed did not get out.
int finish_output()
{
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return 0;
    // Said even for a closed pipe, where SIGPIPE is ignored: the answer
    // asked for is all this run was to do.
    std::fputs(output_error_line(errno != 0 ? errno : EIO).c_str(), stderr);
    return -1;
}

void wait_forever(CommandLine &cl) { cl.request.wait = WAIT_FOREVER; }
void through_hidraw(CommandLine &cl) { cl.request.transport = &HIDRAW; }
void json(CommandLine &cl) { cl.request.json = true; }
void records(CommandLine &cl) { cl.request.records = true; }
void verbose(CommandLine &cl) { cl.request.verbose = true; }

// The options written as whole words: meeting one sets its flag in the
// request, or has set make its change. One that completes the request ends
// the scan there, so what follows it is not looked at, while an error
// before it still stands.
struct LongOption {
    const char *name;
    const char *help; // its line in --help
    bool CommandLine::*flag;
    bool ends_scan;
    void (*set)(CommandLine &cl);
};

const LongOption long_options[] = {
    {"--help", "print this help and exit", &CommandLine::help, true, nullptr},
    {"--version", "print the version and exit", &CommandLine::version, true, nullptr},
    {"--hidraw", "send through the hidraw node; the kernel driver stays bound", nullptr, false, through_hidraw},
    {"--long", "list with port path, serial number, driver, hidraw node and strings", &CommandLine::long_listing, false,
     nullptr},
    {"--descriptor", "list with each device's HID report descriptor, decoded", &CommandLine::descriptor, false,
     nullptr},
    {"--json", "print JSON Lines: device, report, record and end objects", nullptr, false, json},
    {"--records", "print a reply's settings records in place of its reports", nullptr, false, records},
    {"--verbose", "tell each step of an exchange, and why it failed, on stderr", nullptr, false, verbose},
    {"--wait", "when no device matches yet, wait for one to appear, without limit", nullptr, false, wait_forever},
    {"--all", "send to every matching device at once, each line after its name", &CommandLine::all, false, nullptr},
};

const LongOption *find_long_option(const char *word)
{
    for (const LongOption &o : long_options)
        if (std::strcmp(o.name, word) == 0)
            return &o;
    return nullptr;
}

bool set_port(const char *value, CommandLine &cl) { return parse_port_path(value, cl.request.criteria.port); }

bool set_serial(const char *value, CommandLine &cl)
{
    if (value[0] == '\0' || !decode_value(value, cl.request.criteria.serial))
        return false;
    cl.request.criteria.has_serial = true;
    return true;
}

// A whole value of 1 to max, decimal digits only.
bool set_number(const char *value, long max, int &n)
{
    long v = 0;
    if (read_decimal(value, max, v) != std::strlen(value) || v == 0)
        return false;
    n = static_cast<int>(v);
    return true;
}

bool set_wait(const char *value, CommandLine &cl) { return set_number(value, WAIT_SECONDS_MAX, cl.request.wait); }

bool set_timeout(const char *value, CommandLine &cl)
{
    return set_number(value, TIMEOUT_MS_MAX, cl.request.timeout_ms);
}

struct FileClose {
    void operator()(FILE *f) const { std::fclose(f); }
};

// A list of commands' text: a file's, or standard input's for "-", all of
// it up to LIST_TEXT_MAX. Returns 0, or -1 having said why not.
int read_list_text(const char *filename, std::string &text)
{
    const bool from_stdin = std::strcmp(filename, "-") == 0;
    std::unique_ptr<FILE, FileClose> opened(from_stdin ? nullptr : std::fopen(filename, "r"));
    if (!from_stdin && !opened) {
        std::fprintf(stderr, "Cannot open file %s: %s\n", filename, std::strerror(errno));
        return -1;
    }
    FILE *f = from_stdin ? stdin : opened.get();
    text.resize(LIST_TEXT_MAX + 1);
    std::size_t got = 0;
    while (got < text.size()) {
        const std::size_t n = std::fread(&text[got], 1, text.size() - got, f);
        got += n;
        if (n == 0)
            break;
    }
    if (std::ferror(f)) {
        std::fprintf(stderr, "Cannot read file %s: %s\n", filename, std::strerror(errno));
        return -1;
    }
    if (got > LIST_TEXT_MAX) {
        std::fprintf(stderr, "Command file %s is longer than 1 MiB\n", filename);
        return -1;
    }
    text.resize(got);
    return 0;
}

// One line of a list as a command: a name of the table, or a byte list as
// -h takes it. Returns false for neither.
bool listed_command(std::string_view line, ListedCommand &c)
{
    // A NUL would end the byte list early, and the rest of the line unread.
    if (line.find('\0') != std::string_view::npos)
        return false;
    std::string_view word = line;
    while (!word.empty() && word.front() == ' ')
        word.remove_prefix(1);
    while (!word.empty() && word.back() == ' ')
        word.remove_suffix(1);
    c.text = word;
    if (const CMD_MAP *e = findcmd(c.text.c_str())) {
        c.bytes.assign(e->cmd, e->cmd + e->len);
        return true;
    }
    std::string copy(line);
    c.bytes.resize(CMD_BUF_LEN);
    const int n = hexTouc(copy.data(), c.bytes.data(), CMD_BUF_LEN);
    c.bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return n > 0;
}

// --commands=FILE: the whole list read and checked, each line a command,
// blank lines and lines starting with '#' skipped, before anything is
// opened; it becomes the operation. Returns 0, or -1 having said what was
// wrong with it.
int read_command_list(const char *filename, CommandLine &cl)
{
    std::string text;
    if (read_list_text(filename, text) < 0)
        return -1;
    std::vector<ListedCommand> list;
    std::size_t number = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        ++number;
        if (line.find_first_not_of(' ') == std::string_view::npos || line.front() == '#')
            continue;
        ListedCommand c;
        if (!listed_command(line, c)) {
            std::fprintf(stderr, "Bad command on line %zu: %s\n", number, encode_value(line).c_str());
            return -1;
        }
        if (list.size() == LIST_COMMANDS_MAX) {
            std::fprintf(stderr, "Command file %s holds more than %zu commands\n", filename, LIST_COMMANDS_MAX);
            return -1;
        }
        list.push_back(std::move(c));
    }
    if (list.empty()) {
        std::fprintf(stderr, "No command in %s\n", filename);
        return -1;
    }
    cl.commands = std::move(list);
    const std::vector<unsigned char> &first = cl.commands.front().bytes;
    std::memcpy(cl.cmd, first.data(), first.size());
    cl.cmdlen = static_cast<int>(first.size());
    cl.request.commands = &cl.commands;
    cl.optype = TYPE_CMD;
    return 0;
}

bool set_commands(const char *value, CommandLine &cl) { return read_command_list(value, cl) == 0; }

// The options written as NAME=VALUE: the value is checked where the option
// stands, and a bad one ends the scan with "Bad value for NAME: VALUE", or
// with what its own check said.
struct ValueOption {
    const char *name;
    const char *shown; // NAME=WHAT, as --help shows it
    const char *help;
    bool (*set)(const char *value, CommandLine &cl);
    bool says_why = false; // set says on stderr what was wrong
};

const ValueOption value_options[] = {
    {"--port", "--port=PATH", "only the device at port path PATH (BUS-P[.P]..., as --long shows it)", set_port},
    {"--serial", "--serial=SN", "only the device with serial number SN (\\xHH as --long writes it)", set_serial},
    {"--wait", "--wait=SECONDS", "as --wait, for up to SECONDS (1-86400), then not found", set_wait},
    {"--timeout", "--timeout=MS", "give each SET_REPORT and GET_REPORT at most MS ms (1-3600000)", set_timeout},
    {"--commands", "--commands=FILE",
     "send the commands of FILE, a name or byte list a line, in one claim (- for stdin)", set_commands, true},
};

// The value option that word gives a value to, with value pointing past
// its '='; nullptr for none (a name without '=' is no such option).
const ValueOption *find_value_option(const char *word, const char **value)
{
    for (const ValueOption &o : value_options) {
        const std::size_t n = std::strlen(o.name);
        if (std::strncmp(word, o.name, n) == 0 && word[n] == '=') {
            *value = word + n + 1;
            return &o;
        }
    }
    return nullptr;
}

// Whether --verbose is among the arguments, wherever it stands: the scan
// stops at the first error, and what it says about that error comes first.
bool verbose_among(int argc, const char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--verbose") == 0)
            return true;
    return false;
}

// The letters whose value goes straight after them.
bool takes_value(char letter) { return letter != '\0' && std::strchr("vpdhcf", letter) != nullptr; }

// What --verbose says of argv[i], an argument that is no option: what was
// probably meant.
std::string meant_instead(const char **argv, int i)
{
    const std::string arg = argv[i];
    const std::string shown = encode_value(arg);
    if (arg.empty() || arg[0] != '-') {
        const char *before = i > 1 ? argv[i - 1] : "";
        if (before[0] == '-' && takes_value(before[1]) && before[2] == '\0')
            return std::string(before) + " takes its value straight after the letter: " + before + shown + ", not " +
                   before + " " + shown;
        return shown + " is not an option: each argument starts with -, and a value goes straight after its "
                       "letter (-v0acd) or after = (--port=1-2)";
    }
    if (arg.size() > 2 && arg[1] == '-') {
        const std::string name = arg.substr(0, arg.find('='));
        const auto *o = std::find_if(std::begin(value_options), std::end(value_options),
                                     [&name](const ValueOption &v) { return name == v.name; });
        if (o != std::end(value_options) && arg.find('=') == std::string::npos)
            return name + " takes its value after =: " + o->shown;
        if (find_long_option(name.c_str()) != nullptr)
            return name + " takes no value: " + name + " alone";
    }
    return shown + " is not an option: quodlin --help lists them";
}

// What --verbose says of a -c name that is not in the table, which -c
// passes over.
void say_not_a_command(const char *name)
{
    std::string names;
    for (const CMD_MAP *e = cmdmap; e->name != nullptr; ++e)
        names += std::string(names.empty() ? "" : ", ") + e->name;
    if (name[0] == '\0')
        std::fprintf(stderr, "quodlin: -c names no command, so it is passed over: the commands are %s\n",
                     names.c_str());
    else
        std::fprintf(stderr, "quodlin: %s is not a command, so -c%s is passed over: the commands are %s\n",
                     encode_value(name).c_str(), encode_value(name).c_str(), names.c_str());
}

// The --help lines for the one-letter options; the long ones follow from
// their table.
const char LETTER_OPTIONS_HELP[] =
    "Each value goes straight after its letter: -v0acd, not -v 0acd.\n"
    "  -vVID       vendor id, hexadecimal (default 0acd); not verbose, that is --verbose\n"
    "  -pPID       product id, hexadecimal (default 0520)\n"
    "  -dSELECTOR  send to the first device whose name contains SELECTOR\n"
    "  -hBYTES     send a hexadecimal byte list, e.g. -h\"02 52 1f 03 00\"\n"
    "  -cNAME      send a named command: get_version, review_all\n"
    "  -fFILE      send the byte list held in FILE\n"
    "  -l          list the devices of VID:PID (the default)\n";

// Reads a command file's text into cl.hexbuf and its bytes into cl.cmd.
int read_command_file(const char *filename, CommandLine &cl)
{
    std::unique_ptr<FILE, FileClose> f(std::fopen(filename, "r"));
    if (!f) {
        std::fprintf(stderr, "Cannot open file %s: %s\n", filename, std::strerror(errno));
        return -1;
    }
    std::memset(cl.hexbuf, 0, sizeof cl.hexbuf);
    const size_t got = std::fread(cl.hexbuf, 1, FILE_TEXT_LEN, f.get());
    if (std::ferror(f.get())) {
        std::fprintf(stderr, "Cannot read file %s: %s\n", filename, std::strerror(errno));
        return -1;
    }
    // Text that runs on past what is read would be sent cut short, with a
    // check byte that makes the cut look valid: refuse it instead. Trailing
    // blank lines, or a NUL that ends the text, are fine, up to a bound: an
    // endless stream of blanks must not keep the tool reading for ever.
    if (got == FILE_TEXT_LEN && std::memchr(cl.hexbuf, '\0', got) == nullptr) {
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
    std::memset(cl.cmd, 0, sizeof cl.cmd);
    cl.cmdlen = hexTouc(cl.hexbuf, cl.cmd, CMD_BUF_LEN);
    if (cl.cmdlen < 1)
        return bad_format();
    cl.optype = TYPE_CMD;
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

int scan_options(int argc, const char **argv, CommandLine &cl)
{
    const bool verbose = verbose_among(argc, argv);
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg[0] != '-')
            return unknown_parameter(verbose, meant_instead(argv, i));
        if (arg[1] == '-') {
            const char *given = nullptr;
            if (const ValueOption *v = find_value_option(arg, &given)) {
                if (!v->set(given, cl)) {
                    if (!v->says_why)
                        std::fprintf(stderr, "Bad value for %s: %s\n", v->name, given);
                    return -1;
                }
                continue;
            }
            const LongOption *o = find_long_option(arg);
            if (o == nullptr)
                return unknown_parameter(verbose, meant_instead(argv, i));
            if (o->flag != nullptr)
                cl.*(o->flag) = true;
            else
                o->set(cl);
            if (o->ends_scan)
                break;
            continue;
        }
        const char *value = arg + 1;
        if (*value != '\0')
            ++value;
        switch (arg[1]) {
        case 'v':
            cl.vid = static_cast<int>(h2ui(value, static_cast<int>(std::strlen(value))));
            break;
        case 'p':
            cl.pid = static_cast<int>(h2ui(value, static_cast<int>(std::strlen(value))));
            break;
        case 'd':
            cl.request.selector = value;
            break;
        case 'h':
            // hexTouc only reads the text.
            cl.cmdlen = hexTouc(const_cast<char *>(value), cl.cmd, CMD_BUF_LEN);
            if (cl.cmdlen < 1)
                return bad_format();
            cl.optype = TYPE_CMD;
            cl.request.commands = nullptr;
            break;
        case 'c':
            if (const CMD_MAP *e = findcmd(value)) {
                std::memcpy(cl.cmd, e->cmd, static_cast<size_t>(e->len));
                cl.cmdlen = e->len;
                cl.optype = TYPE_CMD;
                cl.request.commands = nullptr;
            } else if (verbose && (value[0] != '\0' || i + 1 == argc || argv[i + 1][0] == '-')) {
                // "-c NAME" is told of at NAME, which stops the scan.
                say_not_a_command(value);
            }
            break;
        case 'f':
            if (read_command_file(value, cl) < 0)
                return -1;
            cl.request.commands = nullptr;
            break;
        case 'l':
            cl.optype = TYPE_LIST;
            cl.request.commands = nullptr;
            break;
        default:
            return unknown_parameter(verbose, meant_instead(argv, i));
        }
    }
    if (cl.request.selector == nullptr) {
        format_selector(cl.default_selector, sizeof cl.default_selector, cl.vid, cl.pid);
        cl.request.selector = cl.default_selector;
    }
    return 0;
}

namespace {

// One option's line of --help: its help in a column of its own, or on the
// next line, in that column, for a name too long for it.
void help_line(const char *shown, const char *help)
{
    constexpr int NAME_COLUMN = 11;
    if (std::strlen(shown) <= NAME_COLUMN)
        std::printf("  %-*s %s\n", NAME_COLUMN, shown, help);
    else
        std::printf("  %s\n  %-*s %s\n", shown, NAME_COLUMN, "", help);
}

} // namespace

int print_help()
{
    std::printf("%s\n\n%s", USAGE, LETTER_OPTIONS_HELP);
    for (const LongOption &o : long_options)
        help_line(o.name, o.help);
    for (const ValueOption &o : value_options)
        help_line(o.shown, o.help);
    return finish_output();
}

int print_version(const char *version)
{
    std::printf("quodlin %s\n", version);
    return finish_output();
}
