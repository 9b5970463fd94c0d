// The strict decoder, the look over a file before it is used (hex_check.cpp).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hex_image.h"
#include "hex_line.h"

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
bool check_hex_line(hex_checker& checker, std::string_view line,
                    std::span<std::uint8_t, max_record_bytes> record, std::size_t* count = nullptr);

// Reads `file` from where it stands to its end, line by line as "Upg" and "Vrf" read it.
hex_check_result check_hex_lines(std::FILE* file);

// The text of each kind found, in order, and one for a missing end-of-file record ("wrong
// checksum on 2 lines: 7 and 12 (...)", "no end-of-file record"); none for a sound file.
std::vector<std::string> hex_finding_texts(const hex_check_result& result);

// One diagnostic per text above, after the command and the path ("Upg: app.hex: wrong checksum
// on 2 lines: 7 and 12 (...)"). Nothing for a sound file.
void report_hex_check(const hex_check_result& result, std::string_view command, const char* path);
