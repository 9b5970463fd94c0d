/*
 * Builds Intel HEX text in memory from runs of bytes tagged with addresses, and saves text to
 * disk. hex_image_text wraps seeded pseudo-random bytes in one chunk for hex_text, which cuts
 * chunks into records and has put_record format each line. The result is a string, so saving it
 * with write_file is a separate step.
 */
#include "bench_files.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string_view>

namespace {

constexpr std::size_t record_data_bytes = 16;

void put_record(std::string& out, std::uint8_t type, std::uint16_t offset,
                std::span<const std::uint8_t> data) {
    static constexpr char digits[] = "0123456789ABCDEF";
    auto put_byte = [&](unsigned b) {
        out += digits[(b >> 4) & 0xF];
        out += digits[b & 0xF];
    };
    // The checksum also covers length, offset and type, so the sum starts with them and the loop
    // below adds the data.
    unsigned sum = static_cast<unsigned>(data.size()) + (offset >> 8) + (offset & 0xFF) + type;
    out += ':';
    put_byte(static_cast<unsigned>(data.size()));
    put_byte(offset >> 8);
    put_byte(offset & 0xFF);
    put_byte(type);
    for (const std::uint8_t b : data) {
        put_byte(b);
        sum += b;
    }
    // Two's complement of the low byte, so that a whole record adds up to 0 modulo 256: the end
    // record sums to 1 and gets FF. The outer mask turns 0x100 into 00.
    put_byte((0x100 - (sum & 0xFF)) & 0xFF);
    out += '\n';
}

}  // namespace

std::vector<std::uint8_t> bench_random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(rng());
    return bytes;
}

std::string hex_text(std::span<const hex_chunk> chunks) {
    std::string out;
    bool have_upper = false;
    std::uint32_t upper = 0;
    for (const hex_chunk& chunk : chunks) {
        for (std::size_t at = 0; at < chunk.bytes.size();) {
            const std::uint32_t address = chunk.address + static_cast<std::uint32_t>(at);
            // have_upper forces an address record before the first data even when its upper half
            // is 0.
            if (!have_upper || address >> 16 != upper) {
                upper = address >> 16;
                have_upper = true;
                const std::uint8_t value[2] = {static_cast<std::uint8_t>(upper >> 8),
                                               static_cast<std::uint8_t>(upper & 0xFF)};
                put_record(out, 0x04, 0, value);
            }
            // A record never crosses a 64 KiB boundary: its offset is only 16 bits.
            const std::size_t room = 0x10000 - (address & 0xFFFF);
            // At 0x1FFF8 room is 8, so 8 bytes go out there and the rest follow at 0x20000 after a
            // new address record.
            const std::size_t take = std::min({record_data_bytes, chunk.bytes.size() - at, room});
            put_record(out, 0x00, static_cast<std::uint16_t>(address & 0xFFFF),
                       std::span(chunk.bytes).subspan(at, take));
            at += take;
        }
    }
    put_record(out, 0x01, 0, {});
    return out;
}

std::string hex_image_text(std::size_t size, std::uint32_t base) {
    const hex_chunk image{base, bench_random_bytes(size)};
    return hex_text(std::span(&image, 1));
}

bool write_file(const std::string& path, std::string_view text) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "wb"),
                                                            &std::fclose);
    if (!file) return false;
    // The deleter drops the result of fclose, so flushing here is what lets a late write error
    // reach the caller.
    return std::fwrite(text.data(), 1, text.size(), file.get()) == text.size() &&
           std::fflush(file.get()) == 0;
}

std::size_t hex_record_count(std::string_view text) {
    std::size_t count = 0;
    bool line_start = true;
    for (const char c : text) {
        if (line_start && c == ':') ++count;
        line_start = c == '\n';
    }
    return count;
}
