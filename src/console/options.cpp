#include "options.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base.h"
#include "build_config.h"
#include "profile.h"

namespace {
// Each lambda writes its own field; those of options without a value ignore their second
// parameter. trace_path keeps the pointer it is given, so the argument's text must outlive the
// options, as argv does.
constexpr std::array rows{
    option_row{"--help", "", "print this help and exit",
               [](program_options& options, const char*) { options.help = true; }},
    option_row{"--version", "", "print the version and exit",
               [](program_options& options, const char*) { options.version = true; }},
    option_row{"--trace", "FILE", "record every device call and console line in FILE",
               [](program_options& options, const char* value) { options.trace_path = value; }},
    option_row{"--progress", "", "print \"progress CMD DONE TOTAL\" lines on standard error",
               [](program_options& options, const char*) { options.progress = true; }},
    option_row{"--list", "", "print the attached devices, one a line, and exit",
               [](program_options& options, const char*) { options.list = true; }},
    option_row{
        "--serial", "TEXT", "use only the device with this USB serial number",
        [](program_options& options, const char* value) { options.selectors.serial = value; }},
    option_row{"--port", "PORT", "use only the device at this USB port (as 1-4.2)",
               [](program_options& options, const char* value) { options.selectors.port = value; }},
    option_row{"--path", "PATH", "use only the device at this path, as --list prints it",
               [](program_options& options, const char* value) { options.selectors.path = value; }},
};

// Column where the option lines' texts begin in the usage.
constexpr std::size_t usage_text_column = 24;
}  // namespace

// The span only views rows, whose static storage keeps it valid for the whole run.
const std::span<const option_row> option_table{rows};

std::string parse_options(std::span<char* const> arguments, std::span<const option_row> table,
                          program_options& options) {
    std::vector<const char*> others;
    const std::string mistake = parse_command_line(arguments, table, options, others);
    // Only the first leftover word counts: with "b m" the mode word is "b" and "m" is dropped
    // without a message. A mode word already set is kept.
    if (!others.empty() && options.mode_word == nullptr) options.mode_word = others.front();
    return mistake;
}

std::string usage_text(std::span<const option_row> table) {
    std::string text = "usage: " + std::string(program_name) + " [OPTION]... [MODE]\n";
    text +=
        "MODE: b waits for a device in bootloader mode, m for one in main mode;\n"
        "      anything else, or none, takes either (only the first character counts).\n"
        "options:\n";
    return text + option_lines(table, usage_text_column);
}

program_options read_command_line(int argc, char** argv) {
    program_options options;
    // Skips the program's name: argc 3 gives the two words from argv[1]. An argc of 0 gives an
    // empty span and never steps past argv.
    const std::span<char* const> arguments(argv + (argc > 0 ? 1 : 0),
                                           argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
    const std::string mistake = parse_options(arguments, option_table, options);
    if (!mistake.empty()) {
        print_diagnostic(mistake);
        print_note(usage_text(option_table));
        std::exit(2);
    }
#ifdef _WIN32
    // Windows names no USB port the way the kernel's sysfs does; refuse rather than guess.
    if (options.selectors.port) {
        print_diagnostic("option '--port' is not available on Windows; use --serial or --path");
        print_note(usage_text(option_table));
        std::exit(2);
    }
#endif
    // Mistakes were settled above, so --help beside an unknown option still exits with 2. With
    // both --help and --version, help wins.
    if (options.help) {
        print_answer(usage_text(option_table));
        std::exit(0);
    }
    if (options.version) {
        print_answer(std::string(program_name) + " " + program_version + "\n");
        std::exit(0);
    }
    return options;
}
