// Address records and the flash window the image is laid into (hex_image.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>

#include "hex_line.h"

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
