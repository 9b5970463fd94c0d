#include "stderr_text.h"

#include <cstdio>

std::string stderr_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto escaped = [&out](unsigned char byte) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", byte);
        out += hex;
    };
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const auto next = at + 1 < text.size() ? static_cast<unsigned char>(text[at + 1]) : 0;
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7F) {
            escaped(byte);
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            // U+0080 to U+009F: a terminal may take U+009B as the start of a command.
            escaped(byte);
            escaped(next);
            ++at;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}
