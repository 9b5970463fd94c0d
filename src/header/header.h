// Firmware header: the scrambled first line of a firmware file, its check and its writer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base.h"

// ---- header.cpp: the header line's decoder (the check) and its encoder (the writer) ----------
// Characters of the first line that check_header reads, its newline included.
inline constexpr std::size_t max_header_line = 1023;

// The buffers the check reads the first line into and decodes it into: the line and a zero.
inline constexpr std::size_t header_buffer_bytes = max_header_line + 1;

// Longest header text a firmware file can carry: its hex pairs and newline fit max_header_line.
inline constexpr std::size_t max_header_text = (max_header_line - 1) / 2;

// The end marker after the last field, and the field separator.
inline constexpr char header_end_marker = '\\';
inline constexpr char header_separator = '/';

// "Rdf": prints the header's fields, the newline count of the rest of the file and the verdict.
// Prints nothing when the file cannot be opened. It reads only the file: always done.
command_outcome check_header(const char* path);

// The fields (at most five) of an unscrambled header text and the line count its first field
// gives. None when the text has no end marker before its first zero byte: no header.
struct header_reading {
    std::vector<std::string> fields;
    std::int32_t expected = 0;
};
std::optional<header_reading> read_header_fields(
    std::span<const std::uint8_t, header_buffer_bytes> decoded);

// Prints one tagged line per field (at most five) of the unscrambled header text and gives the
// expected line count read from the first field. Gives 0 and prints nothing when the text has
// no end marker before its first zero byte.
std::int32_t print_header_fields(std::span<const std::uint8_t, header_buffer_bytes> decoded);

// The header line for `text` (fields, slashes and the end marker): every byte XOR `key`, as
// upper-case hex digit pairs, without a newline.
std::string scramble_header(std::string_view text, std::uint8_t key);

// The inverse, as the check reads a header line: the hex digit pairs of `line` (up to its first
// NUL, read as hex_to_bytes reads them) into `decoded`, and every byte of `decoded` XOR `key`,
// the zeros behind the text included.
void unscramble_header(const char* line, std::span<std::uint8_t, header_buffer_bytes> decoded,
                       std::uint8_t key);

// Fields 2 to 5 of a header, in order.
struct header_fields {
    std::string_view product;
    std::string_view firmware;
    std::string_view date;
    std::string_view comment;
};

// True for a field a header can carry: not empty, no '/', '\\' or zero byte.
bool header_field_ok(std::string_view field);

// Newline bytes in `text`: the line count a header states for the records that follow it.
std::size_t count_newlines(std::string_view text);

// The header text: the count, the four fields, slashes between them, the end marker.
std::string header_text(std::size_t line_count, const header_fields& fields);

// A firmware file: the scrambled header line for `hex_text` and a newline, then `hex_text`
// byte for byte. None when a field is refused or the header text exceeds max_header_text.
std::optional<std::string> build_firmware_file(std::string_view hex_text,
                                               const header_fields& fields, std::uint8_t key);
