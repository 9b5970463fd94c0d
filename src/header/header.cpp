// The firmware header line: hex text of the header text XOR header_key. The check that "Rdf"
// runs, and beside it the encoder that writes such a line.
#include "header.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>

#include "base.h"
#include "build_config.h"
#include "hex.h"

namespace {

constexpr std::array<const char*, 5> field_tags{"Rdf|l|", "Rdf|p|", "Rdf|f|", "Rdf|d|", "Rdf|c|"};

// Front ends read the field lines one by one; a short pause after each keeps them apart.
constexpr auto field_pause = std::chrono::milliseconds(1);

constexpr bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The expected line count: white space, an optional sign, then decimal digits up to the first
// other character; no digits read as 0. A number beyond 32 bits stops at the nearest limit.
std::int32_t read_count(std::string_view field) {
    std::size_t i = 0;
    while (i < field.size() && is_space(field[i]))
        ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    std::int64_t value = 0;
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
        value = std::min(value * 10 + (field[i] - '0'), limit);
    }
    value = negative ? -value : std::min(value, limit - 1);
    return static_cast<std::int32_t>(value);
}

// Reads the first line (up to max_header_line characters, newline included) into `line`,
// which stays zero behind it. Gives the number of characters read.
std::size_t read_first_line(std::FILE* file, std::array<char, header_buffer_bytes>& line) {
    std::size_t n = 0;
    while (n < max_header_line) {
        const int c = std::fgetc(file);
        if (c == EOF) break;
        line[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    return n;
}

// Where the unscrambled header text stops: its end marker, or the first zero byte (no header).
auto header_text_stop(std::span<const std::uint8_t, header_buffer_bytes> decoded) {
    return std::find_if(decoded.begin(), decoded.end(), [](std::uint8_t b) {
        return b == 0 || b == static_cast<std::uint8_t>(header_end_marker);
    });
}

bool has_end_marker(std::span<const std::uint8_t, header_buffer_bytes> decoded) {
    const auto stop = header_text_stop(decoded);
    return stop != decoded.end() && *stop != 0;
}

// "1 line", "2 lines".
std::string counted(std::size_t count, std::string_view thing) {
    return std::to_string(count) + " " + std::string(thing) + (count == 1 ? "" : "s");
}

// What a first line that gives no header looks like, for a person.
std::string header_line_problem(const std::array<char, header_buffer_bytes>& line,
                                std::size_t length) {
    std::string_view text(line.data(), length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    if (text.size() < 2) return "too short: " + counted(text.size(), "character");
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (std::isxdigit(c) == 0) {
            std::array<char, 8> shown{};
            std::snprintf(shown.data(), shown.size(), c >= 0x20 && c < 0x7F ? "'%c'" : "0x%02X", c);
            return "not hex: character " + std::to_string(i + 1) + " is " + shown.data();
        }
    }
    return "no end marker once unscrambled: written with another key?";
}

std::int64_t count_rest(std::FILE* file) {
    std::int64_t count = 0;
    std::array<char, 65536> chunk;
    std::size_t got = 0;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), file)) > 0) {
        count += std::count(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got), '\n');
    }
    return count;
}

}  // namespace

command_outcome check_header(const char* path) {
    if (path == nullptr) return command_outcome::done;
    const file_ptr file = open_input_file(path, "rb");
    if (!file) {
        say_input_not_opened("Rdf", path);
        return command_outcome::done;
    }

    std::array<char, header_buffer_bytes> line{};
    const std::size_t length = read_first_line(file.get(), line);
    if (line[0] == ':' || (line[0] == '\0' && line[1] == '\0')) {
        print_answer_line(console_line::no_header);
        print_diagnostic(std::string("Rdf: ") + path + ": " +
                         (line[0] == ':' ? "the first line is a HEX record, not a header"
                          : length == 0  ? "the file is empty"
                                         : "the first line begins with zero bytes"));
        return command_outcome::done;
    }

    std::array<std::uint8_t, header_buffer_bytes> decoded{};
    unscramble_header(line.data(), decoded, header_key);
    const std::int32_t expected = print_header_fields(decoded);

    const std::int64_t count = count_rest(file.get());
    print_answer(std::to_string(count) + "\n");
    print_answer_line(count == expected ? console_line::data_size_match
                                        : console_line::data_size_mismatch);
    if (count == expected) return command_outcome::done;
    if (has_end_marker(decoded)) {
        print_diagnostic(std::string("Rdf: ") + path + ": the header gives " +
                         counted(static_cast<std::size_t>(std::max(expected, 0)), "line") +
                         ", the file holds " + std::to_string(count) + " after it");
    } else {
        print_diagnostic(std::string("Rdf: ") + path + ": the first line is no header (" +
                         header_line_problem(line, length) + "), so no line count was read; " +
                         "the file holds " + counted(static_cast<std::size_t>(count), "line") +
                         " after it");
    }
    return command_outcome::done;
}

std::optional<header_reading> read_header_fields(
    std::span<const std::uint8_t, header_buffer_bytes> decoded) {
    // Only a text closed by its end marker is a header. Without one (a zero byte first, or no
    // marker at all) no field is trusted: none is given, and no line is expected.
    if (!has_end_marker(decoded)) return std::nullopt;
    const auto stop = header_text_stop(decoded);
    const std::string text(decoded.begin(), stop);

    header_reading reading;
    std::size_t at = 0;
    while (reading.fields.size() < field_tags.size()) {
        // Runs of slashes separate like one; slashes at either end make no field.
        at = text.find_first_not_of(header_separator, at);
        if (at == std::string::npos) break;
        const std::size_t end = std::min(text.find(header_separator, at), text.size());
        const std::string_view field(text.data() + at, end - at);
        if (reading.fields.empty()) reading.expected = read_count(field);
        reading.fields.emplace_back(field);
        at = end;
    }
    return reading;
}

std::int32_t print_header_fields(std::span<const std::uint8_t, header_buffer_bytes> decoded) {
    const std::optional<header_reading> reading = read_header_fields(decoded);
    if (!reading) return 0;
    for (std::size_t i = 0; i < reading->fields.size(); ++i) {
        // Printed as plain bytes, never as a format, and whole however long the field is.
        std::string answer(field_tags[i]);
        answer.append(reading->fields[i]);
        answer.push_back('\n');
        print_answer(answer);
        std::this_thread::sleep_for(field_pause);
    }
    return reading->expected;
}

std::string scramble_header(std::string_view text, std::uint8_t key) {
    constexpr char digits[] = "0123456789ABCDEF";
    std::string line;
    line.reserve(2 * text.size());
    for (char c : text) {
        const auto b = static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) ^ key);
        line.push_back(digits[b >> 4]);
        line.push_back(digits[b & 0x0F]);
    }
    return line;
}

void unscramble_header(const char* line, std::span<std::uint8_t, header_buffer_bytes> decoded,
                       std::uint8_t key) {
    std::fill(decoded.begin(), decoded.end(), 0);
    hex_to_bytes(line, decoded);
    // The whole buffer, zeros behind the text included, as the header's writer scrambled it.
    for (std::uint8_t& b : decoded)
        b ^= key;
}

bool header_field_ok(std::string_view field) {
    return !field.empty() && field.find_first_of(std::string_view("/\\\0", 3)) == field.npos;
}

std::size_t count_newlines(std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::string header_text(std::size_t line_count, const header_fields& fields) {
    std::string text = std::to_string(line_count);
    for (std::string_view field : {fields.product, fields.firmware, fields.date, fields.comment}) {
        text.push_back(header_separator);
        text.append(field);
    }
    text.push_back(header_end_marker);
    return text;
}

std::optional<std::string> build_firmware_file(std::string_view hex_text,
                                               const header_fields& fields, std::uint8_t key) {
    for (std::string_view field : {fields.product, fields.firmware, fields.date, fields.comment}) {
        if (!header_field_ok(field)) return std::nullopt;
    }
    const std::string text = header_text(count_newlines(hex_text), fields);
    // A longer line would be cut by the check, and its tail counted as a record line.
    if (text.size() > max_header_text) return std::nullopt;
    std::string file = scramble_header(text, key);
    file.push_back('\n');
    file.append(hex_text);
    return file;
}
