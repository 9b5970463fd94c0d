/*
 * Turns arbitrary bytes into text that a label can carry, then helps to escape and cut it. The
 * cleaning pass decodes one code point at a time and decides whether to copy it, replace it or
 * fold it into a space. The other two functions work on bytes and rely on that pass having left
 * valid UTF-8.
 */
#include "label_text.h"

#include <cstdint>

namespace {
constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// The code point at the start of `text` and its length in bytes; 0 bytes for no well-formed one.
std::pair<std::uint32_t, std::size_t> decode(std::string_view text) {
    // `text` must not be empty, which the caller's loop ensures. Without the cast, a signed char
    // of 0x80 or above would be negative and pass for ASCII.
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    std::size_t size = 0;
    std::uint32_t value = 0;
    std::uint32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        size = 2, value = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        size = 3, value = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        size = 4, value = lead & 0x07, least = 0x10000;
    } else {
        return {0, 0};
    }
    if (text.size() < size) return {0, 0};
    for (std::size_t at = 1; at < size; ++at) {
        if ((byte(at) & 0xC0) != 0x80) return {0, 0};
        // Each continuation byte adds six bits: C3 A9 starts with 3 and gives 3 * 64 + 0x29 =
        // 0xE9.
        value = (value << 6) | (byte(at) & 0x3F);
    }
    // `least` refuses a value spelled in more bytes than it needs: C0 80 decodes to 0, below 0x80.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0, 0};
    return {value, size};
}
}  // namespace

std::string printable_text(std::string_view text) {
    std::string out;
    bool space_pending = false;
    for (std::size_t at = 0; at < text.size();) {
        auto [value, size] = decode(text.substr(at));
        std::string_view piece = size == 0 ? replacement : text.substr(at, size);
        // A malformed sequence advances by one byte, so a cut-off E2 82 becomes two replacement
        // characters and decoding picks up again at the next good byte.
        at += size == 0 ? 1 : size;
        if (value == 0xFFFE || value == 0xFFFF) piece = replacement;
        // Malformed input also decodes to value 0, so the size test keeps it from being taken for
        // a control character.
        const bool control = size != 0 && (value < 0x20 || (value >= 0x7F && value <= 0x9F));
        if (control || (size == 1 && value == ' ')) {
            // A space is written only once something follows it, which drops trailing ones; an
            // empty `out` drops leading ones.
            space_pending = !out.empty();
            continue;
        }
        if (space_pending) out += ' ';
        space_pending = false;
        out += piece;
    }
    return out;
}

std::string xml_escaped(std::string_view text) {
    std::string out;
    // Going byte by byte can't split a character, as bytes below 0x80 never occur inside a
    // multi-byte sequence.
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Steps back over continuation bytes until the lead byte is counted: for 61 E2 82 AC the answer is
// 3. Empty text gives 0.
std::size_t last_character_size(std::string_view text) {
    std::size_t size = 0;
    while (size < text.size()) {
        ++size;
        if ((static_cast<unsigned char>(text[text.size() - size]) & 0xC0) != 0x80) break;
    }
    return size;
}
