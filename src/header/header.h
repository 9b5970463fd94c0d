// Firmware header: the scrambled first line of a firmware file, its check and its writer.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// "Rdf": prints the header's fields, the newline count of the rest of the file and the verdict.
void check_header(const char* path);

// Prints one tagged line per field (at most five) of the unscrambled header text and gives the
// expected line count read from the first field (0 when there is none).
std::int32_t print_header_fields(std::span<const std::uint8_t, 1024> decoded);

// The header line for `text` (fields, slashes and the end marker): every byte XOR `key`, as
// upper-case hex digit pairs, without a newline.
std::string scramble_header(std::string_view text, std::uint8_t key);
