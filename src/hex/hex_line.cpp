// HEX file lines and the loose decoder: digit pairs read as the commands have always read them,
// shared by programming, verification, the file check and the firmware header check.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "hex.h"

namespace {

// One pair read the way "%x" reads "0x" and the pair: its leading digits, up to the first
// character that is no digit, so "7G" is 0x07 and "G7" is 0.
constexpr std::uint8_t pair_value(char high, char low) {
    const int h = hex_digit_values[static_cast<unsigned char>(high)];
    const int l = hex_digit_values[static_cast<unsigned char>(low)];
    if (h < 0) return 0;
    if (l < 0) return static_cast<std::uint8_t>(h);
    return static_cast<std::uint8_t>(h * 16 + l);
}
static_assert(pair_value('0', 'A') == 0x0A && pair_value('1', 'b') == 0x1B);
static_assert(pair_value('7', 'G') == 0x07 && pair_value('G', '7') == 0x00);
static_assert(pair_value('C', '\n') == 0x0C);

}  // namespace

std::size_t hex_to_bytes(const char* text, std::span<std::uint8_t> out) {
    std::size_t stored = 0;
    if (text == nullptr) return 0;
    for (const char* p = text; p[0] != '\0' && p[1] != '\0' && stored < out.size(); p += 2) {
        out[stored++] = pair_value(p[0], p[1]);
    }
    return stored;
}

bool read_hex_line(std::FILE* file, std::string& line) {
    line.clear();
    // Taken a chunk at a time: fgets locks the stream once a call, where fgetc locks it once a
    // character in a program with threads, which made reading a 1 MiB image cost 4 times more.
    std::array<char, 128> chunk;
    bool any = false;
    for (;;) {
        // Filled with LF first: fgets stores a zero behind what it read and leaves the rest
        // alone, so a line holding zero bytes is still measured right. The first LF is the
        // line's own when the zero follows it, else the first untouched filler, with the zero
        // just before it (the file ended); no LF at all means a full chunk of a longer line.
        chunk.fill('\n');
        if (std::fgets(chunk.data(), static_cast<int>(chunk.size()), file) == nullptr) return any;
        any = true;
        const auto* newline =
            static_cast<const char*>(std::memchr(chunk.data(), '\n', chunk.size()));
        const std::size_t at =
            newline != nullptr ? static_cast<std::size_t>(newline - chunk.data()) : chunk.size();
        const bool ended = newline != nullptr && at + 1 < chunk.size() && chunk[at + 1] == '\0';
        const std::size_t length = newline == nullptr ? chunk.size() - 1 : ended ? at : at - 1;
        // A line longer than any valid record is kept only up to max_hex_line characters; the
        // rest of it is dropped, never handed out as a line of its own.
        line.append(chunk.data(), std::min(length, max_hex_line - line.size()));
        if (ended) {
            // Text mode drops the CR of a CR LF on some platforms only; drop it everywhere so
            // every platform decodes the same bytes.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            line.push_back('\n');
            return true;
        }
        if (newline != nullptr) return true;  // the last line, with no LF
    }
}

std::size_t decode_record_line(const std::string& line,
                               std::span<std::uint8_t, max_record_bytes> record) {
    std::fill(record.begin(), record.end(), 0);
    if (line.empty() || line[0] != ':') return 0;
    // At most max_record_bytes: only a broken line holds more, and its surplus is dropped.
    return hex_to_bytes(line.c_str() + 1, record);
}
