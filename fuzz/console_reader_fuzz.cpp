// The station's console reader: the input's first byte says whether the command in flight is
// "Red" (its answer of 8 device bytes behind "Red|"), the rest is the back end's standard output,
// fed in pieces whose sizes the input also gives. Whatever the bytes, the items taken out must
// write back the very bytes they came from, and what stays unread must be no whole item. The
// same bytes on standard error split into lines whose progress lines survive their encoder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console_protocol.h"
#include "console_reader.h"
#include "fuzz_check.h"

namespace {

using fuzz::require;

constexpr std::size_t red_bytes = console_line::version_answer_bytes;

// The bytes an item stood for on standard output.
std::string written(const console_item& item) {
    return item.prompt ? std::string(console_line::prompt) : item.line + "\n";
}

void check_stdout(std::string_view tag, std::string_view bytes, std::string_view pieces) {
    console_reader reader;
    std::string taken;
    std::size_t fed = 0;
    for (std::size_t i = 0; fed < bytes.size(); ++i) {
        // Piece sizes 1 to 16 from the input's own bytes, then the rest at once.
        const std::size_t length =
            i < pieces.size() ? 1 + static_cast<unsigned char>(pieces[i]) % 16 : bytes.size();
        const std::string_view piece = bytes.substr(fed, length);
        reader.feed(piece);
        fed += piece.size();
        while (const std::optional<console_item> item = reader.next(tag, red_bytes)) {
            require(!item->prompt || item->line.empty(), "a prompt carries no line");
            taken += written(*item);
        }
        require(bytes.substr(0, fed).starts_with(taken), "items write back their bytes");
    }
    const std::string_view rest = bytes.substr(taken.size());
    require(!rest.starts_with(console_line::prompt), "a prompt left unread");
    // Without a binary answer in flight, only a line still waiting for its newline stays.
    if (tag.empty()) require(rest.find('\n') == std::string_view::npos, "a whole line left unread");
}

void check_stderr(std::string_view bytes) {
    line_splitter errors;
    errors.feed(bytes);
    while (const std::optional<std::string> line = errors.next()) {
        require(line->find('\n') == std::string::npos, "a line holds its newline");
        const std::optional<progress_fields> fields = decode_progress_line(*line);
        if (!fields) continue;
        const std::string again =
            encode_progress_line(fields->kind, fields->command, fields->done, fields->total);
        const std::optional<progress_fields> back =
            decode_progress_line(std::string_view(again).substr(0, again.size() - 1));
        require(back && back->kind == fields->kind && back->command == fields->command &&
                    back->done == fields->done && back->total == fields->total,
                "a progress line survives its encoder");
        const std::optional<progress_line> station = read_progress_line(*line);
        require(station.has_value() == (fields->kind == progress_kind::progress),
                "the station's tiles take the progress kind alone");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view tag = (data[0] & 1) != 0 ? console_line::version_tag : "";
    const std::string_view bytes = input.substr(1);
    check_stdout(tag, bytes, bytes);
    check_stderr(bytes);
    return 0;
}
