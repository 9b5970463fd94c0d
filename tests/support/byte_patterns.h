// Input bytes for tests and benchmarks, made at run time and the same on every run.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

using report64 = std::array<std::uint8_t, 64>;  // one HID report as the wire carries it

// `size` bytes that repeat only every 256 bytes: byte i is i * 7 + 3. `never_zero` sets the
// lowest bit of each, for data that must not hold a zero byte.
std::vector<std::uint8_t> pattern_bytes(std::size_t size, bool never_zero = false);

// `size` pseudo-random bytes, the same for the same size and seed on every run.
std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint32_t seed = 12345);

// The bytes of `text`, one a character.
std::vector<std::uint8_t> text_bytes(std::string_view text);

// A report holding `head` at its start and zeros after it (at most 64 bytes are taken).
report64 report_of(std::span<const std::uint8_t> head);
report64 report_of(std::string_view head);

// `bytes` cut into 64-byte reports, the last one zero-padded; none for no bytes.
std::vector<report64> split_into_reports(std::span<const std::uint8_t> bytes);
