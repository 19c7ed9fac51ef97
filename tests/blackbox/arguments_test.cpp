// Arguments the tool refuses: the exact message, exit status 255, and no
// device opened or sent anything.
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
    // Blanks past 2048 bytes are looked through up to a bound; more is text
    // that runs on, however it ends.
    {"file_2048_and_65537_blanks", {"-fFILE"}, BAD_CMD_FORMAT,
     "02 52 1f 03" + std::string(2048 - 13, ' ') + "00" + std::string(65537, '\n')},
    {"file_blanks_for_ever", {"-fFILE"}, BAD_CMD_FORMAT, "02 52 1f 03 4c", true},
    // The arguments are scanned before the standard descriptors are looked at.
    {"bad_argument_with_stdout_closed", {"x"}, UNKNOWN_PARAMETER, std::nullopt, false, {1}},
    {"bad_file_with_stdout_closed", {"-fFILE"}, BAD_CMD_FORMAT, "zz", false, {1}},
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

}  // namespace
