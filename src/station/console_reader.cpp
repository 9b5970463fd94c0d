/*
 * Cuts a child's standard output and error into whole items. Bytes given to feed stay in a buffer
 * until next finds a complete item at its front, removes it and returns it; none means that more
 * bytes are needed, so a caller drains the buffer by calling next until it gives none. While the
 * buffer starts with the binary tag, the answer is cut by its length, otherwise at the newline.
 * The remaining functions sort or parse lines already cut.
 */
#include "console_reader.h"

#include <array>
#include <charconv>

namespace {
constexpr std::string_view prompt = "->";
constexpr std::array<std::string_view, 5> connect_lines{
    "Please connect a Brantix device", "Connected in Bootloader mode ", "Connected in Main mode ",
    "unable to open device", "Problemo"};

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "12x" stops at the x and is refused, as is a number past 64
    // bits.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}
}  // namespace

bool is_connect_line(std::string_view line) {
    for (const std::string_view known : connect_lines)
        if (line == known) return true;
    return line.ends_with(" Connected") || line == console_started;
}

bool is_write_failure_line(std::string_view line) {
    return line == "Unable to write()" || line.starts_with("Error: ");
}

std::optional<console_item> console_reader::next(std::string_view binary_tag,
                                                 std::size_t binary_length) {
    // The prompt has no newline of its own, so it is looked for before any line; a lone "-" waits
    // in the buffer for its other half.
    if (buffer_.starts_with(prompt)) {
        buffer_.erase(0, prompt.size());
        return console_item{true, {}};
    }
    if (!binary_tag.empty() && buffer_.starts_with(binary_tag)) {
        const std::string_view body = std::string_view(buffer_).substr(binary_tag.size());
        // "Red|err" is the one text answer behind a binary tag; eight device bytes that begin
        // "err\n" are told from it by the newline that ends every binary answer. The program
        // writes each line whole, so a tag at the start means the line is all there.
        if (body.starts_with("err\n") &&
            (body.size() <= binary_length || body[binary_length] != '\n')) {
            // With a length of 8, "err\n->" is the error, while "err\n1234\n" has its newline at
            // index 8 and is data.
            console_item item{false, std::string(binary_tag) + "err"};
            buffer_.erase(0, binary_tag.size() + 4);
            return item;
        }
        if (body.size() > binary_length && body[binary_length] == '\n') {
            console_item item{false, buffer_.substr(0, binary_tag.size() + binary_length)};
            buffer_.erase(0, binary_tag.size() + binary_length + 1);
            return item;
        }
        // Going on to the newline search would cut the answer at a newline among the device bytes.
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

std::optional<progress_line> read_progress_line(std::string_view line) {
    constexpr std::string_view start = "progress ";
    if (!line.starts_with(start)) return std::nullopt;
    line.remove_prefix(start.size());
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    // In "Vrf 3 10" the spaces are at 3 and 5, giving 3 and 10; a further field lands in the total
    // and fails there.
    const std::optional<std::uint64_t> done = number(line.substr(first + 1, second - first - 1));
    const std::optional<std::uint64_t> total = number(line.substr(second + 1));
    if (!done || !total || first == 0) return std::nullopt;
    return progress_line{std::string(line.substr(0, first)), *done, *total};
}
