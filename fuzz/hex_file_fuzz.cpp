// HEX files: the input is one whole file. Its text goes through hex_to_bytes, its lines through
// the record reader and decoder, the file through the look that comes before "Upg" and "Vrf",
// and through the verification's laying of data records into the image, the range rule, the
// image CRC and the CRC request.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bootlink.h"
#include "fuzz_check.h"

namespace {

using fuzz::require;

// A pair read as "%x" reads "0x" and the pair. Slow, so it checks only the first pairs.
constexpr std::size_t pairs_checked = 32;
std::uint8_t scanf_pair(const char* pair) {
    char text[5] = {'0', 'x', pair[0], pair[1], '\0'};
    unsigned value = 0;
    if (std::sscanf(text, "%x", &value) != 1) return 0;
    return static_cast<std::uint8_t>(value);
}

void check_hex_to_bytes(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);  // NUL behind it
    const std::size_t pairs = std::strlen(text.c_str()) / 2;
    // Outputs of exactly their size on the heap: the whole text's worth, and a short one.
    for (std::size_t room : {pairs, std::size_t{31}}) {
        std::vector<std::uint8_t> out(room);
        const std::size_t stored = hex_to_bytes(text.c_str(), out);
        require(stored == std::min(pairs, room), "hex_to_bytes count");
        for (std::size_t i = 0; i < std::min(stored, pairs_checked); ++i) {
            require(out[i] == scanf_pair(text.c_str() + 2 * i), "hex_to_bytes pair value");
        }
    }
}

// The line the reader should give next from `rest`, worked out on the bytes themselves: up to
// and without the LF, cut at max_hex_line characters, then a CR at its end dropped and the LF
// put back. Advances `rest` past the line.
std::string expected_line(std::string_view& rest) {
    const std::size_t lf = rest.find('\n');
    std::string line(rest.substr(0, std::min({lf, rest.size(), max_hex_line})));
    if (lf == std::string_view::npos) {
        rest = {};
        return line;
    }
    rest.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line + '\n';
}

void check_lines(std::FILE* file, std::string_view content) {
    hex_line_reader reader{.file = file};
    std::string_view line;
    std::array<std::uint8_t, max_record_bytes> record{};
    while (read_hex_line(reader, line)) {
        require(!content.empty(), "a line read past the end of the file");
        require(line == expected_line(content), "line differs from the file's bytes");
        const std::size_t count = decode_record_line(line, record);
        require(count <= record.size(), "record count");
        require(std::all_of(record.begin() + count, record.end(), [](auto b) { return b == 0; }),
                "record not zero behind its bytes");
        require(line[0] == ':' || count == 0, "bytes from a line without a colon");
    }
    require(content.empty(), "lines left unread at the end of the file");
}

// The look before "Upg" and "Vrf": every line number it keeps is one of the file's lines, in
// order, and no kind counts more lines than the file has.
void check_hex_check(std::FILE* file, std::string_view content) {
    std::size_t lines = 0;
    for (std::string_view rest = content; !rest.empty(); ++lines)
        expected_line(rest);
    const hex_check_result result = check_hex_lines(file);
    for (const hex_finding& finding : result.found) {
        require(finding.count <= lines, "more findings than lines");
        const std::size_t kept = std::min(finding.count, finding.first_lines.size());
        for (std::size_t i = 0; i < kept; ++i) {
            require(finding.first_lines[i] >= 1 && finding.first_lines[i] <= lines,
                    "a finding's line number outside the file");
            require(i == 0 || finding.first_lines[i - 1] < finding.first_lines[i],
                    "a finding's line numbers out of order");
        }
    }
}

void check_verification(std::FILE* file) {
    // One image for the whole run, on the heap at exactly its size, as the program keeps one.
    static std::vector<std::uint8_t> image(image_size);
    const covered_range covered = lay_hex_file(file, image_span(image));
    constexpr std::uint64_t window_end = std::uint64_t{image_base} + image_size;
    if (covered.lowest == 0xFFFFFFFF) {
        require(covered.highest == 0, "range end without data");
    } else {
        require(covered.lowest >= image_base && covered.lowest < covered.highest &&
                    covered.highest <= window_end,
                "covered range outside the image window");
    }

    const std::optional<crc_range> range = crc_range_of(covered);
    std::uint16_t image_crc = 0;
    if (range) {
        require(range->start >= image_base && range->start % 4 == 0, "range start");
        require(std::uint64_t{range->start} + range->length + uncompared_tail <= window_end + 3,
                "range end");
        require(std::uint64_t{range->start} - image_base + range->length <= image_size,
                "range past the image");
        // The bounds above keep the image CRC inside the image; its bytes are not summed here,
        // as a full megabyte per run would take most of the time. Its two ends are read.
        const auto covered_bytes =
            std::span(image).subspan(range->start - image_base, range->length);
        image_crc = crc16(covered_bytes.first(std::min<std::size_t>(covered_bytes.size(), 16)));
        image_crc ^= crc16(covered_bytes.last(std::min<std::size_t>(covered_bytes.size(), 16)));
    }

    // The request always fits one report, and decodes back to itself and its checksum.
    const auto payload = build_crc_request(range.value_or(crc_range{}), image_crc);
    report_bytes report{};
    const std::size_t length = encode_boot_frame(payload, report);
    require(length >= payload.size() + 4 && length <= report.size(), "request frame length");
    std::array<std::uint8_t, 64> decoded{};
    const std::size_t count = decode_boot_frame(report, decoded);
    require(
        count == payload.size() + 2 && std::equal(payload.begin(), payload.end(), decoded.begin()),
        "request frame round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_hex_to_bytes(data, size);
    if (size == 0) return 0;
    std::vector<char> content(data, data + size);
    const file_ptr file{fmemopen(content.data(), content.size(), "r")};
    if (!file) return 0;
    check_lines(file.get(), std::string_view(content.data(), content.size()));
    std::rewind(file.get());
    check_hex_check(file.get(), std::string_view(content.data(), content.size()));
    std::rewind(file.get());
    check_verification(file.get());
    return 0;
}
