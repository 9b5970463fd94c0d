// The look over a HEX file that "Upg" and "Vrf" take before they use it: what a person should
// know about the file (wrong checksums, lines that are no records, data the image leaves out, a
// missing or early end record). Warnings only: the commands go on exactly as they would.
#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base.h"
#include "hex.h"

namespace {

// Bytes of a record besides its data: length, offset (2), type, checksum.
constexpr std::size_t record_frame_bytes = 5;

// What each kind is and what comes of it, in the order of hex_finding_kind.
struct finding_text {
    std::string_view what;
    std::string_view outcome;
};
constexpr std::array<finding_text, hex_finding_kinds> finding_texts{{
    {"wrong checksum", "the device may reject them, and Vrf would then fail"},
    {"no record", "skipped"},
    {"no whole record (a character that is no hex digit, an odd count, or a length byte that "
     "does not match)",
     "sent as they are"},
    {"data outside the 1 MiB window from 0x9D000000", "Vrf leaves it out"},
    {"data reaching past an edge of the window", "Vrf takes only the part inside"},
    {"a record after the end-of-file record", "still read"},
}};

// The line without its line end.
std::string_view text_of(std::string_view line) {
    std::string_view text = line;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);  // a last line's own CR
    return text;
}

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\f\v") == std::string_view::npos;
}

bool all_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return hex_digit_values[static_cast<unsigned char>(c)] >= 0; });
}

// A digit pair's value in two lookups, the high digit's value times 16 and the low digit's
// value, each with bit 8 set for a character that is no digit.
constexpr std::array<std::uint16_t, 256> digit_table(int shift) {
    std::array<std::uint16_t, 256> table{};
    for (std::size_t c = 0; c < table.size(); ++c) {
        const int value = hex_digit_values[c];
        table[c] = static_cast<std::uint16_t>(value < 0 ? 0x100 : value << shift);
    }
    return table;
}
constexpr auto high_digits = digit_table(4);
constexpr auto low_digits = digit_table(0);
constexpr unsigned no_digit = 0x100;
static_assert((high_digits['a'] | low_digits['F']) == 0xAF && (high_digits['G'] & no_digit) != 0);

// A whole record's byte count, and whether its bytes sum to 0.
struct whole_record {
    std::size_t count = 0;
    bool sums_to_zero = false;
};

// Decodes the digits after a record line's ':' into `record` when they make one whole record:
// digit pairs only, as many bytes as its length byte says. Gives the byte count then, with the
// bytes past it up to the type and address fields zeroed as decode_record_line zeroes them;
// none for anything else, leaving `record` undefined. One pass over the digits, its checksum
// summed on the way: for "Vrf" this is the only decoding of each line.
std::optional<whole_record> decode_whole_record(std::string_view digits,
                                                std::span<std::uint8_t, max_record_bytes> record) {
    const std::size_t count = digits.size() / 2;
    if (digits.size() % 2 != 0 || count < record_frame_bytes || count > max_record_bytes)
        return std::nullopt;
    const auto* text = reinterpret_cast<const unsigned char*>(digits.data());
    unsigned wrong = 0;  // no_digit set once any character is no digit
    unsigned sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned value = high_digits[text[2 * i]] | low_digits[text[2 * i + 1]];
        wrong |= value;
        sum += value;
        record[i] = static_cast<std::uint8_t>(value);
    }
    if ((wrong & no_digit) != 0 || count != record[0] + record_frame_bytes) return std::nullopt;
    // An address record's value is read from bytes 4 and 5 even when it carries fewer.
    std::fill(record.begin() + static_cast<std::ptrdiff_t>(count),
              record.begin() + static_cast<std::ptrdiff_t>(std::max(count, std::size_t{6})), 0);
    return whole_record{count, (sum & 0xFF) == 0};
}

void note(hex_finding& finding, std::size_t line_number) {
    if (finding.count < finding.first_lines.size())
        finding.first_lines[finding.count] = line_number;
    ++finding.count;
}

// "7", "3, 9 and 12", "1, 2, 3, 4, 5 and 8 more".
std::string line_list(const hex_finding& finding) {
    const std::size_t shown = std::min(finding.count, finding.first_lines.size());
    std::string text;
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) text += i + 1 == shown && finding.count == shown ? " and " : ", ";
        text += std::to_string(finding.first_lines[i]);
    }
    if (finding.count > shown) text += " and " + std::to_string(finding.count - shown) + " more";
    return text;
}

}  // namespace

bool check_hex_line(hex_checker& checker, std::string_view line,
                    std::span<std::uint8_t, max_record_bytes> record, std::size_t* count) {
    hex_check_result& result = checker.result;
    const std::size_t line_number = ++checker.line_number;
    const std::string_view text = text_of(line);
    if (text.empty() || text[0] != ':') {
        // A firmware file's header line is hex digits alone; blank lines say nothing.
        const bool header = line_number == 1 && all_hex(text);
        if (!header && !is_blank(text)) note(result.found[hex_not_record], line_number);
        return false;
    }
    const std::optional<whole_record> whole = decode_whole_record(text.substr(1), record);
    if (!whole) {
        note(result.found[hex_malformed], line_number);
        const std::size_t decoded = decode_record_line(line, record);  // as the commands read it
        if (count != nullptr) *count = decoded;
    } else {
        if (count != nullptr) *count = whole->count;
        if (!whole->sums_to_zero) note(result.found[hex_bad_checksum], line_number);
    }
    if (result.end_seen) note(result.found[hex_after_end], line_number);
    if (record[3] == record_end) result.end_seen = true;

    const std::optional<std::uint32_t> address = data_record_address(record, checker.bases);
    if (!address || record[0] == 0) return true;
    const std::optional<window_part> part = part_in_window(*address, record[0]);
    if (!part) {
        note(result.found[hex_outside_window], line_number);
    } else if (part->first != *address || part->last != *address + record[0]) {
        note(result.found[hex_cut_at_edge], line_number);
    }
    return true;
}

hex_check_result check_hex_lines(std::FILE* file) {
    hex_checker checker;
    hex_line_reader reader{.file = file};
    std::string_view line;
    std::array<std::uint8_t, max_record_bytes> record{};
    while (read_hex_line(reader, line))
        check_hex_line(checker, line, record);
    return checker.result;
}

std::vector<std::string> hex_finding_texts(const hex_check_result& result) {
    std::vector<std::string> texts;
    for (std::size_t kind = 0; kind < hex_finding_kinds; ++kind) {
        const hex_finding& finding = result.found[kind];
        if (finding.count == 0) continue;
        const finding_text& text = finding_texts[kind];
        texts.push_back(std::string(text.what) + " on " + std::to_string(finding.count) +
                        (finding.count == 1 ? " line: " : " lines: ") + line_list(finding) + " (" +
                        std::string(text.outcome) + ")");
    }
    if (!result.end_seen) texts.emplace_back("no end-of-file record");
    return texts;
}

void report_hex_check(const hex_check_result& result, std::string_view command, const char* path) {
    const std::string start = std::string(command) + ": " + path + ": ";
    for (const std::string& text : hex_finding_texts(result))
        print_diagnostic(start + text);
}
