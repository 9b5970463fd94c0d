// The command line rule: "--" words are options anywhere, a value is the word after its option,
// and the mode word is the first word that is neither.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "console.h"

namespace {
// Options of the rule's two kinds, recorded into the fields the real table leaves alone.
const char* recorded_value = nullptr;
int flag_count = 0;
// The handlers capture nothing, so what they see has to go to the two variables above. The second
// field names the value: TEXT comes back in the usage line and in "needs a value (TEXT)".
constexpr std::array test_rows{
    option_row{"--flag", "", "a flag", [](program_options&, const char*) { ++flag_count; }},
    option_row{"--value", "TEXT", "takes a value",
               [](program_options&, const char* value) { recorded_value = value; }},
};

struct parse_case {
    const char* name;
    std::vector<std::string> words;
    std::string mode_word;  // "" for none
    std::string value;      // what --value took, "" for none
    int flags;
    // The whole message parse_options returns. When it is not empty, the test compares nothing
    // else: the case "unknown" starts with "b" and still lists no mode word.
    std::string mistake;
};

class options_parse : public ::testing::TestWithParam<parse_case> {};

TEST_P(options_parse, follows_the_rule) {
    const parse_case& c = GetParam();
    // The parameter is const and the argument list holds pointers to writable characters, hence
    // the copies. The vector must keep its size and outlive the checks below, since the pointers
    // go into its strings. No program name stands in front: the first word is already an argument.
    std::vector<std::string> copies = c.words;
    std::vector<char*> arguments;
    for (std::string& word : copies)
        arguments.push_back(word.data());
    // The handlers write to globals that outlast a case; without the reset, a value from an
    // earlier case would show in one that gives none.
    recorded_value = nullptr;
    flag_count = 0;
    program_options options;
    EXPECT_EQ(parse_options(arguments, test_rows, options), c.mistake);
    if (!c.mistake.empty()) return;
    // A null pointer reads as "" here, so the table cannot tell a missing mode word from an empty
    // one.
    EXPECT_EQ(options.mode_word != nullptr ? options.mode_word : "", c.mode_word);
    EXPECT_EQ(recorded_value != nullptr ? recorded_value : "", c.value);
    EXPECT_EQ(flag_count, c.flags);
}

INSTANTIATE_TEST_SUITE_P(
    options, options_parse,
    ::testing::Values(
        parse_case{"nothing", {}, "", "", 0, ""}, parse_case{"mode_alone", {"b"}, "b", "", 0, ""},
        parse_case{"first_plain_word_is_the_mode", {"main", "b"}, "main", "", 0, ""},
        parse_case{"options_before_the_mode", {"--flag", "--value", "x", "b"}, "b", "x", 1, ""},
        parse_case{"options_after_the_mode", {"m", "--value", "x", "--flag"}, "m", "x", 1, ""},
        parse_case{"a_value_is_never_the_mode", {"--value", "b", "m"}, "m", "b", 0, ""},
        parse_case{"a_value_may_begin_with_dashes", {"--value", "--flag"}, "", "--flag", 0, ""},
        parse_case{"single_dash_is_a_mode_word", {"-b"}, "-b", "", 0, ""},
        parse_case{"same_value_twice", {"--value", "x", "--value", "x"}, "", "x", 0, ""},
        parse_case{"flag_twice", {"--flag", "--flag"}, "", "", 2, ""},
        parse_case{"unknown", {"b", "--nope"}, "", "", 0, "unknown option '--nope'"},
        parse_case{"prefix_of_an_option", {"--fla"}, "", "", 0, "unknown option '--fla'"},
        parse_case{"double_dash_alone", {"--"}, "", "", 0, "unknown option '--'"},
        parse_case{
            "missing_value", {"b", "--value"}, "", "", 0, "option '--value' needs a value (TEXT)"},
        parse_case{"empty_value",
                   {"--value", ""},
                   "",
                   "",
                   0,
                   "option '--value' needs a value (TEXT), not an empty word"},
        parse_case{"different_values",
                   {"--value", "x", "--value", "y"},
                   "",
                   "",
                   0,
                   "option '--value' given twice with different values"}),
    [](const ::testing::TestParamInfo<parse_case>& info) { return std::string(info.param.name); });

// The help texts start at column 24, counted from 0: two spaces, then "--flag" and 16 spaces or
// "--value TEXT" and 10.
TEST(options_usage, lists_every_option_with_its_value_in_one_column) {
    const std::string usage = usage_text(test_rows);
    EXPECT_NE(usage.find("[OPTION]... [MODE]\n"), std::string::npos) << usage;
    EXPECT_NE(usage.find("  --flag                a flag\n"), std::string::npos) << usage;
    EXPECT_NE(usage.find("  --value TEXT          takes a value\n"), std::string::npos) << usage;
}
}  // namespace
