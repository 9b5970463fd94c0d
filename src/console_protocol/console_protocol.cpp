#include "console_protocol.h"

#include <charconv>

namespace {
std::string_view kind_word(progress_kind kind) {
    return kind == progress_kind::write_failed ? write_failed_word : progress_word;
}

// A decimal count: digits only, the whole text.
std::optional<std::uint64_t> count_of(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The next word of `text` up to a single space, taken off the front; none when no space follows.
std::optional<std::string_view> take_word(std::string_view& text) {
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view word = text.substr(0, space);
    text.remove_prefix(space + 1);
    return word;
}
}  // namespace

std::string encode_progress_line(progress_kind kind, std::string_view command, std::uint64_t done,
                                 std::uint64_t total) {
    std::string line(kind_word(kind));
    line += ' ';
    line += command;
    line += ' ';
    line += std::to_string(done);
    line += ' ';
    line += std::to_string(total);
    line += '\n';
    return line;
}

std::optional<progress_fields> decode_progress_line(std::string_view line) {
    const std::optional<std::string_view> word = take_word(line);
    if (!word) return std::nullopt;
    progress_fields fields;
    if (*word == progress_word) {
        fields.kind = progress_kind::progress;
    } else if (*word == write_failed_word) {
        fields.kind = progress_kind::write_failed;
    } else {
        return std::nullopt;
    }
    const std::optional<std::string_view> command = take_word(line);
    const std::optional<std::string_view> done_text = take_word(line);
    if (!command || command->empty() || !done_text) return std::nullopt;
    const std::optional<std::uint64_t> done = count_of(*done_text);
    const std::optional<std::uint64_t> total = count_of(line);
    if (!done || !total) return std::nullopt;
    fields.command = std::string(*command);
    fields.done = *done;
    fields.total = *total;
    return fields;
}
