// The command-line rule of every program of the project.
#pragma once
#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Words that begin with "--" are options, wherever they stand; an option that takes a value takes
// the word after it, whatever that word is. An unknown option, a missing or empty value, or one
// option given twice with different values is a mistake. Every other word is the program's own.

// One option of a program whose settings are `Options`: its name with the leading "--", the
// name of its value in the usage ("" for an option without a value), one line for the usage,
// and what it sets (`value` is null for an option without a value).
template <class Options>
struct option_row_of {
    std::string_view name;
    std::string_view value_name;
    std::string_view help;
    void (*apply)(Options& options, const char* value);
};

// Reads `arguments` (argv without the program's name) against `table` into `options`; the words
// that are neither options nor values go to `others`, in order. Gives "" on success, else the
// reason in one line (without a newline), e.g. "unknown option '--x'".
template <class Options>
std::string parse_command_line(std::span<char* const> arguments,
                               std::span<const option_row_of<Options>> table, Options& options,
                               std::vector<const char*>& others) {
    // The value each option took first, to refuse a second, different one: a front end must
    // never get a program that quietly acts on a value it did not mean.
    std::vector<const char*> taken(table.size(), nullptr);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view word = arguments[i];
        if (!word.starts_with("--")) {
            others.push_back(arguments[i]);
            continue;
        }
        std::size_t row = 0;
        while (row < table.size() && table[row].name != word)
            ++row;
        if (row == table.size()) return "unknown option '" + std::string(word) + "'";
        const option_row_of<Options>& option = table[row];
        const char* value = nullptr;
        if (!option.value_name.empty()) {
            const std::string needs = "option '" + std::string(word) + "' needs a value (" +
                                      std::string(option.value_name) + ")";
            if (i + 1 == arguments.size()) return needs;
            value = arguments[++i];
            // An empty word names nothing: "--serial \"$UNSET\"" must not select every device.
            if (value[0] == '\0') return needs + ", not an empty word";
            if (taken[row] != nullptr && std::string_view(taken[row]) != value)
                return "option '" + std::string(word) + "' given twice with different values";
            taken[row] = value;
        }
        option.apply(options, value);
    }
    return "";
}

// The usage's option lines: "  --name VALUE" padded to `column`, then the help, one line each.
template <class Options>
std::string option_lines(std::span<const option_row_of<Options>> table, std::size_t column) {
    std::string text;
    for (const option_row_of<Options>& option : table) {
        std::string left = "  " + std::string(option.name);
        if (!option.value_name.empty()) left.append(" ").append(option.value_name);
        left.resize(std::max(left.size() + 1, column), ' ');
        text += left + std::string(option.help) + "\n";
    }
    return text;
}
