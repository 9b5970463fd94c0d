// Input files for the benchmarks, made at run time: Intel HEX images of a given size, a
// download file and a firmware file with a header line. Nothing here is committed as data.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The same pseudo-random bytes for the same size and seed on every run.
std::vector<std::uint8_t> bench_random_bytes(std::size_t size, std::uint32_t seed = 12345);

// One run of bytes to place at `address`.
struct hex_chunk {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
};

// Intel HEX text of the chunks: 16 data bytes a record, an extended linear address record
// whenever the upper half of the address changes, an end-of-file record last.
std::string hex_text(std::span<const hex_chunk> chunks);

// A whole image: `size` pseudo-random bytes from `base` on, as HEX text.
std::string hex_image_text(std::size_t size, std::uint32_t base);

// Writes `text` to `path`; false when it cannot.
bool write_file(const std::string& path, std::string_view text);

// Record lines (lines starting with ':') of a HEX text.
std::size_t hex_record_count(std::string_view text);
