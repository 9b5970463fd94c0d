// Files that tests and benchmarks make for the program to read, and read back what it wrote.
#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

// Makes a new, empty folder `prefix` + a random suffix under the system's temporary folder; an
// empty path when it cannot.
std::filesystem::path make_scratch_folder(std::string_view prefix);

// Writes the bytes or the text to the file at `path` as they are, replacing what was there;
// false when it cannot.
bool write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
bool write_file(const std::filesystem::path& path, std::string_view text);

// The bytes of the file at `path`; empty when it can't be read.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path);
