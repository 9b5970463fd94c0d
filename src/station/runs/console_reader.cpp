#include "console_reader.h"

namespace {
constexpr std::string_view prompt = console_line::prompt;
// What "Red|err" holds after its tag: "err".
constexpr std::string_view failed_text =
    console_line::version_failed.substr(console_line::version_tag.size());
}  // namespace

std::optional<console_item> console_reader::next(std::string_view binary_tag,
                                                 std::size_t binary_length) {
    if (buffer_.starts_with(prompt)) {
        buffer_.erase(0, prompt.size());
        return console_item{true, {}};
    }
    if (!binary_tag.empty() && buffer_.starts_with(binary_tag)) {
        const std::string_view body = std::string_view(buffer_).substr(binary_tag.size());
        // "Red|err" is the one text answer behind a binary tag; eight device bytes that begin
        // "err\n" are told from it by the newline that ends every binary answer. The program
        // writes each line whole, so a tag at the start means the line is all there.
        if (body.starts_with(failed_text) && body.size() > failed_text.size() &&
            body[failed_text.size()] == '\n' &&
            (body.size() <= binary_length || body[binary_length] != '\n')) {
            console_item item{false, std::string(binary_tag) + std::string(failed_text)};
            buffer_.erase(0, binary_tag.size() + failed_text.size() + 1);
            return item;
        }
        if (body.size() > binary_length && body[binary_length] == '\n') {
            console_item item{false, buffer_.substr(0, binary_tag.size() + binary_length)};
            buffer_.erase(0, binary_tag.size() + binary_length + 1);
            return item;
        }
        return std::nullopt;
    }
    const std::size_t end = buffer_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    console_item item{false, buffer_.substr(0, end)};
    buffer_.erase(0, end + 1);
    return item;
}

std::optional<std::string> line_splitter::next() {
    const std::size_t end = buffer_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<progress_fields> read_progress_line(std::string_view line) {
    std::optional<progress_fields> fields = decode_progress_line(line);
    if (!fields || fields->kind != progress_kind::progress) return std::nullopt;
    return fields;
}
