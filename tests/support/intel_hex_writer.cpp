/*
 * Builds Intel HEX text from the bottom up: a record is first laid out as bytes with its checksum,
 * then spelled as digits, and an image is cut into such records. The initializer-list forms only
 * forward to the span forms. No state outlives a call: the upper address half is tracked inside
 * one hex_text call, so each text it returns can be read on its own.
 */
#include "intel_hex_writer.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::size_t record_data_bytes = 16;

std::array<std::uint8_t, 2> high_first(std::uint16_t value) {
    return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)};
}

}  // namespace

std::vector<std::uint8_t> hex_record_bytes(std::uint8_t type, std::uint16_t offset,
                                           std::span<const std::uint8_t> data) {
    const auto offset_bytes = high_first(offset);
    // Four header bytes, the data and the checksum. The count field is one byte, so data has to
    // stay within 255 bytes; hex_text passes 16 at most.
    std::vector<std::uint8_t> record(4 + data.size() + 1);
    record[0] = static_cast<std::uint8_t>(data.size());
    record[1] = offset_bytes[0];
    record[2] = offset_bytes[1];
    record[3] = type;
    std::copy(data.begin(), data.end(), record.begin() + 4);
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < record.size(); ++i)
        sum = static_cast<std::uint8_t>(sum + record[i]);
    // For 02 00 00 04 1D 00 the sum is 0x23 and the checksum 0x100 - 0x23 = 0xDD. A sum of 0 gives
    // 0x100, which the cast cuts to 00.
    record.back() = static_cast<std::uint8_t>(0x100 - sum);
    return record;
}

std::vector<std::uint8_t> hex_record_bytes(std::uint8_t type, std::uint16_t offset,
                                           std::initializer_list<std::uint8_t> data) {
    return hex_record_bytes(type, offset, std::span(data.begin(), data.size()));
}

std::string hex_record(std::uint8_t type, std::uint16_t offset,
                       std::span<const std::uint8_t> data) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string line = ":";
    for (const std::uint8_t b : hex_record_bytes(type, offset, data)) {
        line += digits[b >> 4];
        line += digits[b & 0xF];
    }
    return line + '\n';
}

std::string hex_record(std::uint8_t type, std::uint16_t offset,
                       std::initializer_list<std::uint8_t> data) {
    return hex_record(type, offset, std::span(data.begin(), data.size()));
}

std::string linear_record(std::uint16_t upper) {
    return hex_record(hex_linear, 0, high_first(upper));
}

std::string segment_record(std::uint16_t segment) {
    return hex_record(hex_segment, 0, high_first(segment));
}

std::string end_record() {
    return hex_record(hex_end, 0, {});
}

std::string hex_text(std::span<const hex_chunk> chunks) {
    std::string out;
    // Forces an address record before the first data even when the upper half is 0, which equals
    // the starting value of upper.
    bool have_upper = false;
    std::uint32_t upper = 0;
    for (const hex_chunk& chunk : chunks) {
        // An empty chunk makes no pass and so leaves no address record either.
        for (std::size_t at = 0; at < chunk.bytes.size();) {
            const std::uint32_t address = chunk.address + static_cast<std::uint32_t>(at);
            if (!have_upper || address >> 16 != upper) {
                upper = address >> 16;
                have_upper = true;
                out += linear_record(static_cast<std::uint16_t>(upper));
            }
            // A record never crosses a 64 KiB boundary: its offset is only 16 bits.
            const std::size_t room = 0x10000 - (address & 0xFFFF);
            // With 24 bytes at 0x9D00FFF8, room is 8: 8 bytes go out here, and the other 16 follow
            // at 0x9D010000 behind a new address record.
            const std::size_t take = std::min({record_data_bytes, chunk.bytes.size() - at, room});
            out += hex_record(hex_data, static_cast<std::uint16_t>(address & 0xFFFF),
                              std::span(chunk.bytes).subspan(at, take));
            at += take;
        }
    }
    return out + end_record();
}

std::string hex_image_text(std::span<const std::uint8_t> bytes, std::uint32_t address) {
    const hex_chunk image{address, {bytes.begin(), bytes.end()}};
    return hex_text(std::span(&image, 1));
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
