// Address records and the flash window: where a HEX file's data records land in the image.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "base.h"
#include "hex.h"

std::optional<std::uint32_t> data_record_address(
    std::span<const std::uint8_t, max_record_bytes> record, hex_bases& bases) {
    const std::uint32_t value = get_be16(record.subspan<4, 2>());
    switch (record[3]) {
        case record_segment:
            bases.segment = 16 * value;
            bases.linear = 0;
            return std::nullopt;
        case record_linear:
            bases.linear = value << 16;
            bases.segment = 0;
            return std::nullopt;
        case record_data:
            break;
        default:
            return std::nullopt;  // end of file, start addresses: the bases stay
    }
    const std::uint32_t offset = get_be16(record.subspan<1, 2>());
    // Bit 31 set: the linear values 0x1D00 and 0x9D00 name the same flash.
    return (offset + bases.segment + bases.linear) | 0x80000000u;
}

std::optional<window_part> part_in_window(std::uint32_t address, std::uint32_t length) {
    if (address >= verify_limit) return std::nullopt;
    // address < verify_limit, so address + length cannot wrap.
    const std::uint32_t first = std::max(address, image_base);
    const std::uint32_t last = std::min(address + length, image_base + std::uint32_t{image_size});
    if (first >= last) return std::nullopt;
    return window_part{first, last};
}

covered_range lay_hex_file(std::FILE* file, image_span image, hex_checker* checker) {
    std::fill(image.begin(), image.end(), 0xFF);
    covered_range covered;
    hex_bases bases;

    hex_line_reader reader{.file = file};
    std::string_view line;
    std::array<std::uint8_t, max_record_bytes> record{};
    while (read_hex_line(reader, line)) {
        if (checker != nullptr) {
            if (!check_hex_line(*checker, line, record)) continue;
        } else {
            if (line[0] != ':') continue;
            // Bytes a short line lacks read as zero: the record buffer is zeroed for each line.
            decode_record_line(line, record);
        }
        // Reading goes on past the end-of-file record: only data records are laid.
        const std::optional<std::uint32_t> address = data_record_address(record, bases);
        if (!address) continue;
        // Only the bytes inside the image window are taken, and only they count towards the
        // range: a record reaching past either edge of the window is cut there, and one wholly
        // outside it (every record after a segment address record, for one) adds nothing.
        const std::optional<window_part> part = part_in_window(*address, record[0]);
        if (!part) continue;
        std::copy(record.begin() + 4 + (part->first - *address),
                  record.begin() + 4 + (part->last - *address),
                  image.begin() + (part->first - image_base));
        covered.lowest = std::min(covered.lowest, part->first);
        covered.highest = std::max(covered.highest, part->last);
    }
    return covered;
}
