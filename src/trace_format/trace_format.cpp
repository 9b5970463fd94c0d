// The trace's line format: encoder and decoder.
#include "trace_format.h"

#include <charconv>

namespace {
constexpr char hex_digits[] = "0123456789abcdef";

// Accepts the space up to '~'. Bytes from 0x80 fail whether char is signed (negative) or unsigned
// (above 0x7F).
constexpr bool printable(char c) {
    return c >= 0x20 && c < 0x7F;
}

// No digits and no capitals: a field named "a1" is refused as malformed.
constexpr bool key_char(char c) {
    return (c >= 'a' && c <= 'z') || c == '_';
}

// Kinds join words with '-', where field names use '_'.
constexpr bool kind_char(char c) {
    return (c >= 'a' && c <= 'z') || c == '-';
}

// Gives -1 for anything that is not a hex digit. Capitals are read too, although the encoder
// writes lower case.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a run of decimal digits as an unsigned number; none when empty or too large.
std::optional<std::uint64_t> read_unsigned(std::string_view digits) {
    std::uint64_t value = 0;
    if (digits.empty()) return std::nullopt;
    // from_chars stops at the first character that is not a digit, so the end must be compared as
    // well: "12a" would otherwise pass as 12. A sign is refused too, as the type is unsigned.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// Reads the fields after the kind: " key=value" each. Gives "" or the reason.
std::string read_fields(std::string_view rest, trace_event& event) {
    std::size_t at = 0;
    while (at < rest.size()) {
        // After each value, the position rests on a space or at the end. A doubled or trailing
        // space passes this test but then fails as an empty field name.
        if (rest[at] != ' ') return "a field must follow one space";
        ++at;
        const std::size_t key_begin = at;
        while (at < rest.size() && key_char(rest[at]))
            ++at;
        if (at == key_begin || at == rest.size() || rest[at] != '=') return "malformed field name";
        std::string key(rest.substr(key_begin, at - key_begin));
        ++at;
        std::string value;
        // A quoted value may hold spaces and may be empty; an unquoted one ends at the next space
        // and must have at least one character.
        if (at < rest.size() && rest[at] == '"') {
            ++at;
            for (;;) {
                if (at == rest.size()) return "unterminated text in field '" + key + "'";
                const char c = rest[at++];
                if (c == '"') break;
                if (c != '\\') {
                    value.push_back(c);
                    continue;
                }
                // A backslash can be the last character of the line, so the end is tested again
                // before the escaped character is read.
                if (at == rest.size()) return "unterminated text in field '" + key + "'";
                const char escaped = rest[at++];
                switch (escaped) {
                    case '\\':
                        value.push_back('\\');
                        break;
                    case '"':
                        value.push_back('"');
                        break;
                    case 'n':
                        value.push_back('\n');
                        break;
                    case 'r':
                        value.push_back('\r');
                        break;
                    case 't':
                        value.push_back('\t');
                        break;
                    case 'x': {
                        // Exactly two hex digits are needed, and the length is tested before
                        // either is read. For "\x0a", the value is 0 * 16 + 10 = 10.
                        if (rest.size() - at < 2 || hex_value(rest[at]) < 0 ||
                            hex_value(rest[at + 1]) < 0) {
                            return "bad \\x escape in field '" + key + "'";
                        }
                        value.push_back(
                            static_cast<char>(hex_value(rest[at]) * 16 + hex_value(rest[at + 1])));
                        at += 2;
                        break;
                    }
                    default:
                        return "unknown escape in field '" + key + "'";
                }
            }
            if (at < rest.size() && rest[at] != ' ') return "text not followed by a space";
        } else {
            const std::size_t value_begin = at;
            while (at < rest.size() && rest[at] != ' ')
                ++at;
            if (at == value_begin) return "empty value in field '" + key + "'";
            value = std::string(rest.substr(value_begin, at - value_begin));
        }
        event.fields.emplace_back(std::move(key), std::move(value));
    }
    return "";
}

// Works on the line as stored: control bytes and bytes outside ASCII are allowed only as escapes,
// so a raw tab is refused as well.
std::string check_printable(std::string_view line) {
    for (const char c : line) {
        if (!printable(c)) return "binary byte in the line";
    }
    return "";
}
}  // namespace

// Gives, for example, "1500 t2 " followed by the kind. The trace_put functions append fields to
// it; no newline is added.
std::string trace_line_start(std::uint64_t micros, int thread, std::string_view kind) {
    std::string line = std::to_string(micros);
    line += " t";
    line += std::to_string(thread);
    line += ' ';
    line += kind;
    return line;
}

// The key is written unchecked. It must consist of lower-case letters and '_' for the decoder to
// accept the line.
void trace_put_number(std::string& line, std::string_view key, long long value) {
    line += ' ';
    line += key;
    line += '=';
    line += std::to_string(value);
}

void trace_put_hex_number(std::string& line, std::string_view key, unsigned value) {
    line += ' ';
    line += key;
    line += "=0x";
    std::array<char, 16> digits{};
    const auto [end, error] =
        std::to_chars(digits.data(), digits.data() + digits.size(), value, 16);
    (void)error;  // 16 characters hold any unsigned value
    // to_chars writes no leading zeros: 0x1f gives two digits and is padded to "0x001f", while
    // 0x12345 has five and stays as it is.
    const std::size_t count = static_cast<std::size_t>(end - digits.data());
    // At least four digits: ids read alike whatever their value.
    if (count < 4) line.append(4 - count, '0');
    line.append(digits.data(), count);
}

// trace_bytes turns the "-" back into an empty list.
void trace_put_bytes(std::string& line, std::string_view key, std::span<const std::uint8_t> bytes) {
    line += ' ';
    line += key;
    line += '=';
    // An empty run is written as "-": a value is never empty.
    if (bytes.empty()) line += '-';
    append_hex(line, bytes);
}

// Two digits per byte, high half first and without a separator, so the bytes 0x0a 0xff give
// "0aff".
void append_hex(std::string& text, std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes) {
        text += hex_digits[b >> 4];
        text += hex_digits[b & 0x0F];
    }
}

// The counterpart of the quoted branch in read_fields: each escape written here is one that branch
// reads back, so the text survives the round trip.
void trace_put_text(std::string& line, std::string_view key, std::string_view text) {
    line += ' ';
    line += key;
    line += "=\"";
    for (const char c : text) {
        switch (c) {
            case '\\':
                line += "\\\\";
                break;
            case '"':
                line += "\\\"";
                break;
            case '\n':
                line += "\\n";
                break;
            case '\r':
                line += "\\r";
                break;
            case '\t':
                line += "\\t";
                break;
            default:
                if (printable(c)) {
                    line += c;
                } else {
                    // Converted to unsigned first, since a byte such as 0xe9 may be a negative
                    // char; it is written as "\xe9".
                    const auto b = static_cast<std::uint8_t>(c);
                    line += "\\x";
                    append_hex(line, std::span(&b, 1));
                }
        }
    }
    line += '"';
}

std::string trace_header_start() {
    return std::string(trace_magic) + " " + std::to_string(trace_format_version);
}

// Returns an empty string on success, else the reason. The header is cleared first, so nothing
// from an earlier line remains in it.
std::string decode_trace_header(std::string_view line, trace_event& header) {
    header = {};
    if (std::string reason = check_printable(line); !reason.empty()) return reason;
    // The length is tested before the character after the magic is read. That character must be a
    // space, so a longer word that merely begins with the magic is refused.
    if (!line.starts_with(trace_magic) || line.size() == trace_magic.size() ||
        line[trace_magic.size()] != ' ') {
        return "not a flashlink trace (no \"" + std::string(trace_magic) + "\" header)";
    }
    const std::string_view rest = line.substr(trace_magic.size() + 1);
    // Without a space, find gives npos; taking the smaller value makes the version run to the end
    // of the line.
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::optional<std::uint64_t> version = read_unsigned(rest.substr(0, end));
    if (!version) return "malformed format version";
    // Versions from 1 up to the current one are accepted; zero and newer ones are refused.
    if (*version > static_cast<std::uint64_t>(trace_format_version) || *version == 0) {
        return "format version " + std::string(rest.substr(0, end)) + " is not one this reads (" +
               std::to_string(trace_format_version) + ")";
    }
    header.kind = std::string(trace_magic);
    // Written from the parsed number, so "01" is stored as "1".
    header.fields.emplace_back("format", std::to_string(*version));
    return read_fields(rest.substr(end), header);
}

// Splits a line from left to right: in "1500 t2 some-kind len=3" the time is 1500, the thread 2,
// the kind some-kind, and the rest goes to read_fields. Returns an empty string on success; after
// any other result the event may be only partly filled.
std::string decode_trace_event(std::string_view line, trace_event& event) {
    event = {};
    if (line.empty()) return "empty line";
    if (std::string reason = check_printable(line); !reason.empty()) return reason;
    const std::size_t time_end = line.find(' ');
    if (time_end == std::string_view::npos) return "no event after the time";
    const std::optional<std::uint64_t> micros = read_unsigned(line.substr(0, time_end));
    if (!micros) return "malformed time";
    std::string_view rest = line.substr(time_end + 1);
    const std::size_t thread_end = std::min(rest.find(' '), rest.size());
    // Fewer than two characters means no digit after the 't'. This test comes first, so an empty
    // rest is not indexed.
    if (thread_end < 2 || rest[0] != 't') return "malformed thread";
    const std::optional<std::uint64_t> thread = read_unsigned(rest.substr(1, thread_end - 1));
    // The limit also keeps the value within int for the cast below.
    if (!thread || *thread > 1000000) return "malformed thread";
    if (thread_end == rest.size()) return "no event kind";
    rest = rest.substr(thread_end + 1);
    std::size_t kind_end = 0;
    while (kind_end < rest.size() && kind_char(rest[kind_end]))
        ++kind_end;
    // The scan stops at the first character a kind can't hold. Unless that is a space or the end,
    // the kind is malformed, as in "Read" or "read2".
    if (kind_end == 0 || (kind_end < rest.size() && rest[kind_end] != ' '))
        return "malformed event kind";
    event.micros = *micros;
    event.thread = static_cast<int>(*thread);
    event.kind = std::string(rest.substr(0, kind_end));
    return read_fields(rest.substr(kind_end), event);
}

// With duplicate names the first one wins. The pointer leads into the event and is valid only
// while its fields stay unchanged.
const std::string* trace_field(const trace_event& event, std::string_view key) {
    for (const auto& [name, value] : event.fields) {
        if (name == key) return &value;
    }
    return nullptr;
}

// Reads both number forms of the encoder: "-5" gives -5 and "0x001f" gives 31. A missing field and
// a malformed value both give none.
std::optional<long long> trace_number(const trace_event& event, std::string_view key) {
    const std::string* value = trace_field(event, key);
    if (value == nullptr) return std::nullopt;
    std::string_view text = *value;
    const bool negative = text.starts_with('-');
    // The sign is taken off by hand because it stands before the "0x", which from_chars does not
    // skip.
    if (negative) text.remove_prefix(1);
    int base = 10;
    if (text.starts_with("0x")) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) return std::nullopt;
    long long number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, base);
    // from_chars accepts a minus for a signed type, so a second sign, as in "--5", has to be
    // refused here. Reading the first character is valid because empty text has already returned.
    if (error != std::errc{} || end != text.data() + text.size() || text[0] == '-' ||
        text[0] == '+') {
        return std::nullopt;
    }
    return negative ? -number : number;
}

// None means that the field is missing or is not pairs of hex digits; an empty list means that it
// was written with no bytes.
std::optional<std::vector<std::uint8_t>> trace_bytes(const trace_event& event,
                                                     std::string_view key) {
    const std::string* value = trace_field(event, key);
    if (value == nullptr) return std::nullopt;
    if (*value == "-") return std::vector<std::uint8_t>{};
    if (value->size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(value->size() / 2);
    for (std::size_t i = 0; i < value->size(); i += 2) {
        const int high = hex_value((*value)[i]);
        const int low = hex_value((*value)[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

// The views point into the text, which must outlive them. A final newline adds no empty line, but
// blank lines inside are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> trace_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}
