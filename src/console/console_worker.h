// The console worker: prompt, read, dispatch (console.cpp).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

#include "appcmd.h"
#include "link_state.h"

// Line buffer of one console line: at most 99 characters read, a terminating zero and a spare.
inline constexpr std::size_t line_buffer_size = 101;
inline constexpr std::size_t line_read_limit = 99;

// The console worker thread: prompt, read, dispatch, until "666", a lost link or end of input.
void console_worker(link_context_record* context);

// Reads one line into the zero-filled `line`: characters up to and including the first newline,
// at most 99. Counts what it reads, so zero bytes inside the line are kept. Gives the count;
// 0 only at the end of the input (or a read error) before any character.
std::size_t read_console_line(std::FILE* input, std::span<char, line_buffer_size> line);

// Splits a console line in place (the spaces ending the first and second word become zero
// bytes) and copies at most n - 4 characters of the second word, cut at its first newline, into
// `argument` (n zeroed bytes, n = characters read, newline included). `line` holds its n
// characters followed by a zero byte.
void split_command_line(char* line, std::size_t n, char* argument);

// The digit in the line's fifth character, 0 for anything else.
int rco_value(const char* line);

// The eight bytes "Wrd" sends: characters 5 to 12 of the line buffer, whatever they hold.
std::array<std::uint8_t, wrd_argument_bytes> wrd_argument(const char* line);

// The command a line names, as the console dispatches it: the letters of the command equal to
// the line's first three characters (case-sensitive), or empty when they name none.
std::string_view console_command(const char* line);
