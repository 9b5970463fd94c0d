// Intel HEX files: the line reader, the loose decoder that programming and verification use, the
// strict one of the file check, address records and the flash window the image is laid into.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// ---- hex_line.cpp: lines and the loose decoder
// --------------------------------------------------- Digit value of every character, -1 for a
// character that is no hexadecimal digit.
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

// Bytes of the longest valid Intel HEX record: length, offset (2), type, 255 data, checksum.
inline constexpr std::size_t max_record_bytes = 260;

// Characters of a HEX line that read_hex_line keeps: room for the longest valid record line
// (':' and 520 digits) with its line end, and then some. The rest of a longer line is dropped.
inline constexpr std::size_t max_hex_line = 1024;

// Reads the next line of a HEX file whole (a CR before the LF is dropped; the LF is kept).
// False at the end of the file.
bool read_hex_line(std::FILE* file, std::string& line);

// Decodes a record line (the text after its ':') into `record` (zeroed first). Gives the count.
std::size_t decode_record_line(const std::string& line,
                               std::span<std::uint8_t, max_record_bytes> record);

// ---- hex_image.cpp: address records and the flash window
// -----------------------------------------
inline constexpr std::uint32_t image_base = 0x9D000000;
inline constexpr std::size_t image_size = 1024 * 1024;
using image_span = std::span<std::uint8_t, image_size>;

// Addresses from here up are never verified (records there are skipped and not counted).
inline constexpr std::uint32_t verify_limit = 0x9FC00000;

// What the data records of a HEX file covered: the lowest address taken into the image and
// the first address after the highest byte. No data: lowest 0xFFFFFFFF, highest 0.
struct covered_range {
    std::uint32_t lowest = 0xFFFFFFFF;
    std::uint32_t highest = 0;
};

// Record types whose meaning the program knows.
inline constexpr std::uint8_t record_data = 0x00;
inline constexpr std::uint8_t record_end = 0x01;
inline constexpr std::uint8_t record_segment = 0x02;
inline constexpr std::uint8_t record_linear = 0x04;

// The address bases of a HEX file as its address records set them; both 0 at its start.
struct hex_bases {
    std::uint32_t segment = 0;
    std::uint32_t linear = 0;
};

// Applies a decoded record to `bases`: a segment or linear address record sets them. Gives the
// address of a data record as the image places it (offset + bases, bit 31 set); none for every
// other record.
std::optional<std::uint32_t> data_record_address(
    std::span<const std::uint8_t, max_record_bytes> record, hex_bases& bases);

// The part of the bytes [address, address + length) that the image takes: [first, last), cut
// to the window. None for a record wholly outside it or at verify_limit and above.
struct window_part {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
};
std::optional<window_part> part_in_window(std::uint32_t address, std::uint32_t length);

struct hex_checker;

// Fills `image` with 0xFF and lays the data records of the HEX file into it (image byte i is
// address image_base + i). Gives the range they covered inside the image window. With a
// `checker`, the same single pass over the file checks it as well.
covered_range lay_hex_file(std::FILE* file, image_span image, hex_checker* checker = nullptr);

// ---- hex_check.cpp: the strict decoder, the look over a file before it is used ----------------
// Kinds of findings, in the order they are reported.
enum hex_finding_kind : std::size_t {
    hex_bad_checksum,    // a whole record whose bytes do not sum to 0
    hex_not_record,      // a line that is neither a record, blank, nor a firmware header line
    hex_malformed,       // a ':' line that is no whole record
    hex_outside_window,  // a data record the image leaves out
    hex_cut_at_edge,     // a data record the image takes only in part
    hex_after_end,       // a record after the end-of-file record
    hex_finding_kinds
};

// The lines of one kind of finding: how many, and the numbers of the first few (from 1).
struct hex_finding {
    std::size_t count = 0;
    std::array<std::size_t, 5> first_lines{};
};

struct hex_check_result {
    std::array<hex_finding, hex_finding_kinds> found{};
    bool end_seen = false;  // an end-of-file record came
};

// The check over one file, fed a line at a time in the file's order.
struct hex_checker {
    hex_check_result result;
    hex_bases bases;
    std::size_t line_number = 0;
};

// Checks the next line of the file and decodes it into `record` for the command: false for a
// line that is no record (nothing decoded). For a record, the bytes its length byte covers and
// the type and address fields are those decode_record_line gives; past them `record` may hold
// anything.
// With `count`, a record's count as decode_record_line gives it is stored there: the bytes a
// command sends.
bool check_hex_line(hex_checker& checker, const std::string& line,
                    std::span<std::uint8_t, max_record_bytes> record, std::size_t* count = nullptr);

// Reads `file` from where it stands to its end, line by line as "Upg" and "Vrf" read it.
hex_check_result check_hex_lines(std::FILE* file);

// The text of each kind found, in order, and one for a missing end-of-file record ("wrong
// checksum on 2 lines: 7 and 12 (...)", "no end-of-file record"); none for a sound file.
std::vector<std::string> hex_finding_texts(const hex_check_result& result);

// One diagnostic per text above, after the command and the path ("Upg: app.hex: wrong checksum
// on 2 lines: 7 and 12 (...)"). Nothing for a sound file.
void report_hex_check(const hex_check_result& result, std::string_view command, const char* path);
