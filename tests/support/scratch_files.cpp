/*
 * Makes folders with random names and moves whole files between memory and disk. The text form of
 * write_file views its characters as bytes and hands them to the byte form, so both write in
 * binary mode and line ends stay as given. Removing a folder is left to the caller.
 */
#include "scratch_files.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

std::filesystem::path make_scratch_folder(std::string_view prefix) {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) return {};
    std::random_device seed;
    std::mt19937_64 rng(seed());
    // create_directory is true only for a folder it made: a name already taken draws again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path path = base / (std::string(prefix) + std::to_string(rng()));
        // A real error, such as a base that can't be written, also leads to another draw, until
        // the tries run out.
        if (std::filesystem::create_directory(path, error)) return path;
    }
    return {};
}

bool write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(
        std::fopen(path.string().c_str(), "wb"), &std::fclose);
    if (!file) return false;
    // An empty span may carry a null pointer, which fwrite must not be given.
    const bool written =
        bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
    // fwrite may leave bytes in the stream's buffer. Flushing here brings a full disk into the
    // result; the deleter's fclose would drop that error.
    return written && std::fflush(file.get()) == 0;
}

bool write_file(const std::filesystem::path& path, std::string_view text) {
    return write_file(path,
                      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}
