// SPDX-License-Identifier: MIT
// Arguments the tool refuses: the exact message, exit status 255, and no
// device opened or sent anything. Then --help and --version, which answer
// without a device.
#include <gtest/gtest.h>

#include <optional>

#include "cases.h"

namespace {

using blackbox::BAD_CMD_FORMAT;
using blackbox::UNKNOWN_PARAMETER;

// In args and err, FILE stands for a command file holding `file`, DIR for
// the directory it is in, MISSING for a path that does not exist there.
struct ArgCase {
    const char *name;
    std::vector<std::string> args;
    std::string err;
    std::optional<std::string> file = std::nullopt;
    bool endless = false;     // FILE gives `file`, then newlines for ever
    std::vector<int> closed = {};  // descriptors the tool starts with closed
};

std::string hex_list(int bytes)
{
    std::string s;
    for (int i = 0; i < bytes; ++i)
        s += i == 0 ? "5a" : " 5a";
    return s;
}

std::string one_digit_list(int bytes)
{
    std::string s;
    for (int i = 0; i < bytes; ++i)
        s += i == 0 ? "5" : " 5";
    return s;
}

std::string replaced(std::string s, const blackbox::TempFile &f)
{
    const std::pair<std::string, std::string> subst[] = {
        {"MISSING", f.dir() + "/missing"}, {"FILE", f.path()}, {"DIR", f.dir()}};
    for (const auto &[from, to] : subst)
        for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
            s.replace(at, from.size(), to);
    return s;
}

const ArgCase arg_cases[] = {
    {"no_dash", {"x"}, UNKNOWN_PARAMETER},
    {"lone_dash", {"-"}, UNKNOWN_PARAMETER},
    {"uppercase_letter", {"-V0acd"}, UNKNOWN_PARAMETER},
    {"unknown_letter", {"-x"}, UNKNOWN_PARAMETER},
    {"value_as_separate_argument", {"-v", "0acd"}, UNKNOWN_PARAMETER},
    {"bad_argument_after_a_command", {"-creview_all", "x"}, UNKNOWN_PARAMETER},
    {"bad_argument_before_a_command", {"--creview_all", "-creview_all"}, UNKNOWN_PARAMETER},
    {"byte_list_empty", {"-h"}, BAD_CMD_FORMAT},
    {"byte_list_only_spaces", {"-h  \n "}, BAD_CMD_FORMAT},
    {"byte_list_0x_prefix", {"-h0x02"}, BAD_CMD_FORMAT},
    {"byte_list_three_digit_token", {"-h02 52 1f3"}, BAD_CMD_FORMAT},
    {"byte_list_tab_is_no_separator", {"-h02\t52"}, BAD_CMD_FORMAT},
    {"byte_list_carriage_return", {"-h02 52\r\n"}, BAD_CMD_FORMAT},
    {"byte_list_bad_token_after_good", {"-h02 52 1f 03 zz"}, BAD_CMD_FORMAT},
    {"byte_list_over_1024_bytes", {"-h" + hex_list(1025)}, BAD_CMD_FORMAT},
    {"first_error_stops_the_scan", {"-h", "-x"}, BAD_CMD_FORMAT},
    {"file_missing", {"-fMISSING"}, "Cannot open file MISSING: No such file or directory\n", ""},
    {"file_is_a_directory", {"-fDIR"}, "Cannot read file DIR: Is a directory\n", ""},
    {"file_empty", {"-fFILE"}, BAD_CMD_FORMAT, ""},
    {"file_only_newlines", {"-fFILE"}, BAD_CMD_FORMAT, "\n\n  \n"},
    {"file_with_tab", {"-fFILE"}, BAD_CMD_FORMAT, "02\t52 1f 03 4c\n"},
    {"file_with_crlf", {"-fFILE"}, BAD_CMD_FORMAT, "02 52 1f 03 4c\r\n"},
    {"file_bad_token", {"-fFILE"}, BAD_CMD_FORMAT, "02 52 g1 03 4c\n"},
    // 1025 one-digit tokens are the fewest characters for 1025 bytes, and
    // they need 2049: a file can only hold more than 1024 bytes beyond 2048.
    {"file_1025_bytes_need_2049_characters", {"-fFILE"}, BAD_CMD_FORMAT, one_digit_list(1025)},
    {"file_nul_first", {"-fFILE"}, BAD_CMD_FORMAT, std::string("\0 02 52", 6)},
    {"file_text_beyond_2048_bytes", {"-fFILE"}, BAD_CMD_FORMAT, std::string(2046, ' ') + "02 03"},
    {"file_text_beyond_2048_after_blanks", {"-fFILE"}, BAD_CMD_FORMAT, std::string(2043, ' ') + "02 03" + "\n \n7"},
    {"file_error_stops_the_scan", {"-fMISSING", "-creview_all"},
     "Cannot open file MISSING: No such file or directory\n", ""},
    // Only the tool's own long options are words; anything else after "--"
    // is refused like an unknown letter.
    {"double_dash", {"--"}, UNKNOWN_PARAMETER},
    {"double_dash_before_a_command", {"--", "-creview_all"}, UNKNOWN_PARAMETER},
    {"long_option_misspelt", {"--helpx"}, UNKNOWN_PARAMETER},
    {"long_option_cut_short", {"--vers"}, UNKNOWN_PARAMETER},
    {"long_option_uppercase", {"--HELP"}, UNKNOWN_PARAMETER},
    {"long_option_with_a_value", {"--version=1"}, UNKNOWN_PARAMETER},
    {"long_option_with_three_dashes", {"---help"}, UNKNOWN_PARAMETER},
    // -help is -h with the byte list "elp".
    {"help_with_one_dash_is_a_byte_list", {"-help"}, BAD_CMD_FORMAT},
    // An error before --help or --version keeps its message and status.
    {"bad_argument_before_help", {"-x", "--help"}, UNKNOWN_PARAMETER},
    {"bad_byte_list_before_version", {"-h", "--version"}, BAD_CMD_FORMAT},
    {"file_error_before_help", {"-fMISSING", "--help"}, "Cannot open file MISSING: No such file or directory\n", ""},
    // Blanks past 2048 bytes are looked through up to a bound; more is text
    // that runs on, however it ends.
    {"file_2048_and_65537_blanks", {"-fFILE"}, BAD_CMD_FORMAT,
     "02 52 1f 03" + std::string(2048 - 13, ' ') + "00" + std::string(65537, '\n')},
    {"file_blanks_for_ever", {"-fFILE"}, BAD_CMD_FORMAT, "02 52 1f 03 4c", true},
    // The arguments are scanned before the standard descriptors are looked at.
    {"bad_argument_with_stdout_closed", {"x"}, UNKNOWN_PARAMETER, std::nullopt, false, {1}},
    {"bad_file_with_stdout_closed", {"-fFILE"}, BAD_CMD_FORMAT, "zz", false, {1}},
    // --hidraw is written whole, and takes no value.
    {"hidraw_with_a_value", {"--hidraw=1", "-creview_all"}, UNKNOWN_PARAMETER},
    {"hidraw_cut_short", {"--hidra", "-creview_all"}, UNKNOWN_PARAMETER},
    {"hidraw_uppercase", {"--HIDRAW", "-creview_all"}, UNKNOWN_PARAMETER},
    {"hidraw_with_one_dash_is_a_byte_list", {"-hidraw"}, BAD_CMD_FORMAT},
    {"hidraw_then_bad_argument", {"--hidraw", "-creview_all", "x"}, UNKNOWN_PARAMETER},
};

void PrintTo(const ArgCase &c, std::ostream *os) { *os << c.name; }

class Arguments : public ::testing::TestWithParam<ArgCase> {};

TEST_P(Arguments, RefusedWithMessageAndNothingSent)
{
    const ArgCase &c = GetParam();
    const model::Scenario &s = model::scenario("three_same");
    model::UmockdevBus bus(s);
    blackbox::TempFile file(c.file.value_or(""));
    std::optional<blackbox::EndlessBlanks> pipe;
    if (c.endless)
        pipe.emplace(c.file.value_or(""));
    blackbox::RunOptions opt;
    for (const std::string &a : c.args)
        opt.args.push_back(pipe && a == "-fFILE" ? "-f" + pipe->path() : replaced(a, file));
    opt.closed_fds = c.closed;

    const blackbox::RunResult r = blackbox::run(bus, opt);
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, replaced(c.err, file));
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(blackbox::any_opened(bus, s.devices.size()));
}

INSTANTIATE_TEST_SUITE_P(Table, Arguments, ::testing::ValuesIn(arg_cases), blackbox::RowName());

// ---- --help and --version ------------------------------------------------------

enum class Answer { Help, Version };

struct AnswerCase {
    const char *name;
    std::vector<std::string> args;
    Answer answer;
};

void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

// The scan acts on --help or --version when it reaches it: what came before
// is overridden, what comes after is not looked at.
const AnswerCase answer_cases[] = {
    {"help", {"--help"}, Answer::Help},
    {"version", {"--version"}, Answer::Version},
    {"help_after_a_command", {"-dbus_1", "-creview_all", "--help"}, Answer::Help},
    {"version_after_a_byte_list", {"-h02 52 1f 03 00", "--version"}, Answer::Version},
    {"help_after_a_listing", {"-v0acd", "-pffffffff", "-l", "--help"}, Answer::Help},
    {"help_before_a_bad_argument", {"--help", "-x"}, Answer::Help},
    {"version_before_a_bad_byte_list", {"--version", "-h"}, Answer::Version},
    {"version_before_a_missing_file", {"--version", "-f/nonexistent/cmd.txt"}, Answer::Version},
    {"first_of_help_and_version", {"--version", "--help"}, Answer::Version},
    {"first_of_version_and_help", {"--help", "--version"}, Answer::Help},
};

class Answers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(Answers, OnStdoutWithStatus0AndNoDevice)
{
    const AnswerCase &c = GetParam();
    const model::Scenario &s = model::scenario("three_same");
    model::UmockdevBus bus(s);

    const blackbox::RunResult r = blackbox::run_args(bus, c.args);
    EXPECT_TRUE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(blackbox::any_opened(bus, s.devices.size()));
    if (c.answer == Answer::Version) {
        // The version of project() in CMakeLists.txt, which the packages,
        // the library and the man page carry too.
        EXPECT_EQ(r.out, "quodlin " QUODLIN_VERSION "\n");
        return;
    }
    // The usage text as the errors show it, then a line for every option,
    // in the order of the usage text and then the long ones.
    const std::string head = blackbox::USAGE_TEXT + "\n\n";
    ASSERT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
    std::size_t at = head.size();
    for (const char *option :
         {"-v", "-p", "-d", "-h", "-c", "-f", "-l", "--help ", "--version ", "--hidraw ", "--long ", "--descriptor", "--verbose ",
          "--wait ", "--port=", "--serial=", "--wait=", "--timeout="}) {
        at = r.out.find(std::string("\n  ") + option, at);
        ASSERT_NE(at, std::string::npos) << option << " missing or out of order in:\n" << r.out;
    }
    EXPECT_EQ(r.out.back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(Table, Answers, ::testing::ValuesIn(answer_cases), blackbox::RowName());

}  // namespace

// --help and --version to a pipe nobody reads, where SIGPIPE is ignored (an
// ignored signal stays ignored across the exec): the write fails, and that
// is said, as for any other output error, with status 255.
TEST(AnswerOnAClosedPipe, SaidWithStatus255)
{
    const model::Scenario &s = model::scenario("three_same");
    model::UmockdevBus bus(s);
    for (const char *answer : {"--help", "--version"}) {
        blackbox::RunOptions opt;
        // The pipe's reader is gone before the tool starts, in its place.
        opt.program = "/usr/bin/python3";
        opt.args = {"-c",
                    "import os, signal, sys\n"
                    "r, w = os.pipe()\n"
                    "os.close(r)\n"
                    "os.dup2(w, 1)\n"
                    "signal.signal(signal.SIGPIPE, signal.SIG_IGN)\n"
                    "os.execv(sys.argv[1], sys.argv[1:])\n",
                    QUODLIN_BINARY, answer};
        const blackbox::RunResult r = blackbox::run(bus, opt);
        EXPECT_TRUE(r.exited) << answer << ": " << blackbox::describe(r);
        EXPECT_EQ(r.status, 255) << answer;
        EXPECT_EQ(r.err, "Cannot write output: Broken pipe\n") << answer;
        EXPECT_FALSE(blackbox::any_opened(bus, s.devices.size()));
    }
}
