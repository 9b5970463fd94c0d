// HEX file lines and the loose decoder: digit pairs read as the commands have always read them,
// shared by programming, verification, the file check and the firmware header check.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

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

std::size_t hex_to_bytes(std::string_view text, std::span<std::uint8_t> out) {
    std::size_t stored = 0;
    for (std::size_t i = 0; i + 1 < text.size() && stored < out.size(); i += 2) {
        if (text[i] == '\0' || text[i + 1] == '\0') break;
        out[stored++] = pair_value(text[i], text[i + 1]);
    }
    return stored;
}

std::size_t hex_to_bytes(const char* text, std::span<std::uint8_t> out) {
    if (text == nullptr) return 0;
    return hex_to_bytes(std::string_view(text), out);
}

bool read_hex_line(hex_line_reader& reader, std::string_view& line) {
    // Read in large blocks and handed out in place: no copy of a line, and one lock of the
    // stream per block, where a call per line (or per character) made reading a 1 MiB image
    // cost several times more in a program with threads.
    char* const block = reader.block.data();
    for (;;) {
        char* const start = block + reader.next;
        const std::size_t pending = reader.end - reader.next;
        auto* const newline = static_cast<char*>(std::memchr(start, '\n', pending));
        if (newline != nullptr) {
            const auto length = static_cast<std::size_t>(newline - start);
            reader.next += length + 1;
            reader.position += length + 1 + reader.dropped;
            reader.dropped = 0;
            // A line longer than any valid record is kept only up to max_hex_line characters;
            // the rest of it is dropped, never handed out as a line of its own.
            const std::size_t kept = std::min(length, max_hex_line);
            // Text mode drops the CR of a CR LF on some platforms only; drop it everywhere so
            // every platform decodes the same bytes. The LF takes the CR's place, or the place
            // of the first byte dropped, so the line and its LF stay one piece of the block.
            if (kept > 0 && start[kept - 1] == '\r') {
                start[kept - 1] = '\n';
                line = std::string_view(start, kept);
            } else {
                start[kept] = '\n';
                line = std::string_view(start, kept + 1);
            }
            return true;
        }
        // The line goes on past the block: what is read of it moves to the block's start, and
        // of a line already longer than max_hex_line only that much is kept.
        std::memmove(block, start, pending);
        reader.next = 0;
        reader.end = pending;
        if (reader.end > max_hex_line) {
            reader.dropped += reader.end - max_hex_line;
            reader.end = max_hex_line;
        }
        std::size_t got = reader.ended ? 0
                                       : std::fread(block + reader.end, 1,
                                                    reader.block.size() - reader.end, reader.file);
#ifdef _WIN32
        // Text mode ends a file at its first Ctrl-Z there; the file is read as bytes so that
        // positions count its CRs, and the end comes where text mode would put it.
        if (const void* stop = std::memchr(block + reader.end, 0x1A, got); stop != nullptr) {
            got = static_cast<std::size_t>(static_cast<const char*>(stop) - (block + reader.end));
            reader.ended = true;
        }
#endif
        if (got > 0) {
            reader.end += got;
            continue;
        }
        if (reader.end == 0) return false;
        // The last line, with no LF.
        line = std::string_view(block, reader.end);
        reader.position += reader.end + reader.dropped;
        reader.next = reader.end;
        reader.dropped = 0;
        return true;
    }
}

std::size_t decode_record_line(std::string_view line,
                               std::span<std::uint8_t, max_record_bytes> record) {
    std::fill(record.begin(), record.end(), 0);
    if (line.empty() || line[0] != ':') return 0;
    // At most max_record_bytes: only a broken line holds more, and its surplus is dropped.
    return hex_to_bytes(line.substr(1), record);
}
