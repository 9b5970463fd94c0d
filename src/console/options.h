// The command line: options and the mode word (options.cpp).
#pragma once
#include <span>
#include <string>

#include "base.h"
#include "devices.h"

// The command line: options and the mode word.
//
// Words that begin with "--" are options, wherever they stand; an option that takes a value takes
// the word after it, whatever that word is. The mode word is the first argument that is neither an
// option nor an option's value. An unknown option, a missing value, or one option given twice with
// different values ends the program with status 2 before the banner; so does a device selector
// with an empty value, which would otherwise select any device.

// What the command line asked for. Each option's row in option_table fills its own field.
struct program_options {
    const char* mode_word = nullptr;  // null when every argument is an option or a value
    bool help = false;
    bool version = false;
    const char* trace_path = nullptr;  // --trace FILE: record the session there
    bool progress = false;  // --progress: machine-readable progress lines on standard error
    bool list = false;      // --list: print the attached devices and exit
    // Device selectors (--serial, --port, --path): only a device matching every one given is
    // considered.
    device_selectors selectors;
};

// One option of the deliverables (base.h's rule).
using option_row = option_row_of<program_options>;

// The options of both deliverables.
extern const std::span<const option_row> option_table;

// Reads `arguments` (argv without the program's name) against `table` into `options`. Gives ""
// on success, else the reason in one line (without a newline), e.g. "unknown option '--x'".
std::string parse_options(std::span<char* const> arguments, std::span<const option_row> table,
                          program_options& options);

// The usage: the synopsis, the mode word and one line per option of `table`, each with its newline.
std::string usage_text(std::span<const option_row> table);

// Parses the program's own command line. Prints the usage on stdout and exits 0 for --help, the
// version for --version; prints "NAME: REASON" and the usage on stderr and exits 2 for a
// mistake. Gives the options otherwise. Runs before the banner.
program_options read_command_line(int argc, char** argv);
