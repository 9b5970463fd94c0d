// Intel HEX for tests and benchmarks: single records, as text lines or as the bytes a program
// frame carries, and whole images cut into 16-byte records.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Record types.
inline constexpr std::uint8_t hex_data = 0x00;
inline constexpr std::uint8_t hex_end = 0x01;
inline constexpr std::uint8_t hex_segment = 0x02;
inline constexpr std::uint8_t hex_linear = 0x04;

// One record as bytes: count, offset (high byte first), type, data, checksum (the two's
// complement of the sum of the others).
std::vector<std::uint8_t> hex_record_bytes(std::uint8_t type, std::uint16_t offset,
                                           std::span<const std::uint8_t> data);
std::vector<std::uint8_t> hex_record_bytes(std::uint8_t type, std::uint16_t offset,
                                           std::initializer_list<std::uint8_t> data);

// One record as a text line: ':', the record's bytes as upper-case hex digits, LF.
std::string hex_record(std::uint8_t type, std::uint16_t offset, std::span<const std::uint8_t> data);
std::string hex_record(std::uint8_t type, std::uint16_t offset,
                       std::initializer_list<std::uint8_t> data);

// An extended linear address record (the upper 16 bits of the addresses that follow).
std::string linear_record(std::uint16_t upper);

// An extended segment address record (`segment` * 16 is added to the offsets that follow).
std::string segment_record(std::uint16_t segment);

// The end-of-file record, ":00000001FF".
std::string end_record();

// One run of bytes to place at `address`.
struct hex_chunk {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
};

// The chunks as HEX text: 16 data bytes a record, never across a 64 KiB boundary, a linear
// address record before the first record and wherever the upper half of the address changes,
// the end-of-file record last.
std::string hex_text(std::span<const hex_chunk> chunks);

// `bytes` placed from `address` on, as HEX text (hex_text of one chunk).
std::string hex_image_text(std::span<const std::uint8_t> bytes, std::uint32_t address);

// Record lines (lines that start with ':') of a HEX text.
std::size_t hex_record_count(std::string_view text);
