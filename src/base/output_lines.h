// The two output streams (output_lines.cpp): answer lines for front ends, notes for a person.
#pragma once
#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>

// The program's two ways out: answer lines on standard output, which front ends parse, and lines
// for a person on standard error. Every byte either stream carries goes through one of these
// two functions, so whatever must happen around an output line happens in one place.

// Writes `text` to standard output as it is (zero bytes included) and flushes it. `text` is
// usually one whole answer line with its newline; the prompt "->" and a line cut short by an
// unconvertible character (see locale_text) go out the same way. Once a stop request has cut
// a command short (command_cut_short), writes nothing.
void print_answer(std::string_view text);

// print_answer of `line` and its newline, as one write: the lines of console_protocol.h.
void print_answer_line(std::string_view line);

// Writes `line` (its newline included) to standard error and flushes it.
void print_note(std::string_view line);

// Writes one diagnostic for a person to standard error: the deliverable's name, ": ", `text`
// and a newline ("flashlink: cannot open app.hex: No such file or directory").
void print_diagnostic(std::string_view text);

// True when `stream` is a terminal: a person reads it (progress drawn in place) or types into it
// (hints for a mistyped command), rather than a front end's pipe or a file.
bool is_terminal(std::FILE* stream);

// `wide` in the multibyte form of the LC_CTYPE locale, as "%ls" prints it. None when a
// character has no form there: "%ls" then ends the output at that point, and callers do too.
std::optional<std::string> locale_text(const wchar_t* wide);

// Takes the user's LC_CTYPE locale, and UTF-8 where that leaves "C": in "C" a character beyond
// ASCII stops the conversion of a device's wide strings (locale_text, and HIDAPI's own of the
// serial number, which then gives none), so "<product> Connected" is cut and a serial lost.
void use_wide_text_locale();
