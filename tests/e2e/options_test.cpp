// The command line end to end: mistakes end the program before the banner with status 2 and
// the usage on standard error; --help and --version answer on standard output.
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"

namespace {
// One wrong command line and the complaint it must draw. A new row needs a name made of letters,
// digits and underscores and used by no other row, because gtest takes it as the case's suffix.
struct mistake_case {
    const char* name;
    std::vector<std::string> arguments;
    // Without the program's name in front or the newline behind: the test adds both, so one row
    // serves both deliverables.
    std::string reason;
};

class options_e2e : public flashlink_e2e, public ::testing::WithParamInterface<mistake_case> {};

// With a unit plugged in, the empty output shows that the program stopped at its arguments and did
// not go on to connect.
TEST_P(options_e2e, mistake_ends_before_the_banner_with_status_2) {
    for (const deliverable which : both_deliverables) {
        const std::string name(deliverable_name(which));
        SCOPED_TRACE(name);
        plug(sim_setup(sim_mode::bootloader));
        start(GetParam().arguments, which);
        EXPECT_EQ(expect_exit(program, 5s), 2);
        EXPECT_EQ(program.output, "");
        const std::string first_line = name + ": " + GetParam().reason + "\n";
        // Cutting the errors to the expected length compares only their start, and shorter errors
        // simply fail to match. For "--bogus" the line is the program's name, then ": unknown
        // option '--bogus'".
        EXPECT_EQ(program.errors.substr(0, first_line.size()), first_line) << program.errors;
        // The newline in front makes the usage begin a line of its own, below the reason.
        EXPECT_NE(program.errors.find("\nusage: " + name + " [OPTION]... [MODE]\n"),
                  std::string::npos)
            << program.errors;
        // The next deliverable gets a new host, so its unit is not added to the one already
        // plugged in here.
        host = sim_host_start();
    }
}

// In unknown_before_help the mistake wins although a valid --help follows it.
INSTANTIATE_TEST_SUITE_P(
    options, options_e2e,
    ::testing::Values(mistake_case{"unknown", {"b", "--bogus"}, "unknown option '--bogus'"},
                      mistake_case{
                          "unknown_before_help", {"--bogus", "--help"}, "unknown option '--bogus'"},
                      mistake_case{"double_dash", {"--", "b"}, "unknown option '--'"}),
    [](const ::testing::TestParamInfo<mistake_case>& info) {
        return std::string(info.param.name);
    });

class options_answer_e2e : public flashlink_e2e {};

TEST_F(options_answer_e2e, help_prints_the_usage_on_standard_output_and_exits_0) {
    start({"b", "--help"});
    EXPECT_EQ(expect_exit(program), 0);
    // Searching backwards from position 0 can match only at the very start, so anything printed
    // before the usage fails.
    EXPECT_EQ(program.output.rfind("usage: flashlink [OPTION]... [MODE]\n", 0), 0u)
        << program.output;
    EXPECT_NE(program.output.find("  --version "), std::string::npos) << program.output;
    EXPECT_EQ(program.output.find("Brantix App"), std::string::npos);
    EXPECT_EQ(program.errors, "");
}

// The programs beside flashlink read their command lines by the same rule and say a mistake in
// the same words, with their usage after it.
TEST_F(options_answer_e2e, the_tools_follow_the_same_rule) {
    struct tool_mistake {
        std::string tool;
        std::vector<std::string> arguments;
        std::string reason;
    };
    const std::vector<std::string> fields{"--product", "A", "--firmware", "1",
                                          "--date",    "d", "--comment",  "c"};
    // All four options have values here, which leaves the single file name as the only mistake.
    std::vector<std::string> one_file = fields;
    one_file.push_back("in.hex");
    const std::vector<tool_mistake> table{
        {"flashlink_trace", {"--bogus", "a.trace"}, "unknown option '--bogus'"},
        {"flashlink_trace", {"a.trace", "b.trace"}, "unexpected argument 'b.trace'"},
        {"flashlink_header", {"--bogus"}, "unknown option '--bogus'"},
        {"flashlink_header", {"--product"}, "option '--product' needs a value (TEXT)"},
        {"flashlink_header",
         {"--product", ""},
         "option '--product' needs a value (TEXT), not an empty word"},
        {"flashlink_header",
         {"--product", "A", "--product", "B"},
         "option '--product' given twice with different values"},
        {"flashlink_header", one_file, "give the input HEX file and the output file"},
    };
    // The tools are looked up beside the flashlink binary, so they must be built into the same
    // directory.
    const std::filesystem::path folder =
        std::filesystem::path(program_path(deliverable::flashlink)).parent_path();
    for (const tool_mistake& mistake : table) {
        SCOPED_TRACE(mistake.tool + ": " + mistake.reason);
        child_process tool =
            start_child(*host, (folder / mistake.tool).string(), mistake.arguments);
        EXPECT_EQ(expect_exit(tool), 2);
        EXPECT_EQ(tool.output, "");
        const std::string first_line = mistake.tool + ": " + mistake.reason + "\n";
        EXPECT_EQ(tool.errors.substr(0, first_line.size()), first_line) << tool.errors;
        // Checked only up to the name and a space, as the rest of the usage may differ between
        // tools.
        EXPECT_NE(tool.errors.find("\nusage: " + mistake.tool + " "), std::string::npos)
            << tool.errors;
    }
}

TEST_F(options_answer_e2e, version_prints_name_and_version_and_exits_0) {
    start({"--version"}, deliverable::flashlink_legacy);
    EXPECT_EQ(expect_exit(program), 0);
    // The literals are joined at compile time, so FLASHLINK_VERSION has to be a string literal.
    EXPECT_EQ(program.output, "flashlink_legacy " FLASHLINK_VERSION "\n");
    EXPECT_EQ(program.errors, "");
}
}  // namespace
