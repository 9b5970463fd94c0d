// Lines of an Intel HEX file and the loose decoder (hex_line.cpp).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

// Digit value of every character, -1 for a character that is no hexadecimal digit.
inline constexpr std::array<std::int8_t, 256> hex_digit_values = [] {
    std::array<std::int8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        if (c >= '0' && c <= '9') {
            table[c] = static_cast<std::int8_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            table[c] = static_cast<std::int8_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            table[c] = static_cast<std::int8_t>(c - 'A' + 10);
        } else {
            table[c] = -1;
        }
    }
    return table;
}();

// Decodes hexadecimal digit pairs from `text` until a pair holds a NUL (or `out` is full).
// Each pair reads as "%x" reads "0x" and the pair: 7G gives 0x07, G7 gives 0.
// Gives the number of bytes stored.
std::size_t hex_to_bytes(const char* text, std::span<std::uint8_t> out);

// The same over `text`, whose end reads as the NUL: pairs up to the first that holds a NUL or
// reaches past the end.
std::size_t hex_to_bytes(std::string_view text, std::span<std::uint8_t> out);

// Bytes of the longest valid Intel HEX record: length, offset (2), type, 255 data, checksum.
inline constexpr std::size_t max_record_bytes = 260;

// Characters of a HEX line that read_hex_line keeps: room for the longest valid record line
// (':' and 520 digits) with its line end, and then some. The rest of a longer line is dropped.
inline constexpr std::size_t max_hex_line = 1024;

// Bytes of a HEX file read at a time: a few dozen reads for a 1 MiB image's 2.9 MB.
inline constexpr std::size_t hex_read_block = 64 * 1024;

// A HEX file read a block at a time. The lines handed out are views into `block`.
struct hex_line_reader {
    std::FILE* file = nullptr;
    std::array<char, hex_read_block> block{};
    std::size_t next = 0;     // the first byte of `block` not yet handed out
    std::size_t end = 0;      // the end of the bytes read into `block`
    std::size_t dropped = 0;  // bytes of the line under way dropped past max_hex_line
    // Bytes of the file from where the reader began to the end of the last line handed out.
    std::uint64_t position = 0;
    bool ended = false;  // the file ends at a Ctrl-Z (Windows' text files): nothing more is read
};

// Reads the next line of a HEX file whole (a CR before the LF is dropped; the LF is kept) into
// `line`, which stays valid until the next call. False at the end of the file. The file is read
// as bytes ("rb"), so `position` counts every byte of it, CRs included; on Windows a Ctrl-Z ends
// it, as that platform's text mode would.
bool read_hex_line(hex_line_reader& reader, std::string_view& line);

// Decodes a record line (the text after its ':') into `record` (zeroed first). Gives the count.
std::size_t decode_record_line(std::string_view line,
                               std::span<std::uint8_t, max_record_bytes> record);
