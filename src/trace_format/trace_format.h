// The session trace's text format: the encoder the programs write with and the decoder that
// flashlink_trace and the simulated device's replay read with, side by side.
//
// The first line names the format and its version, then key=value fields:
//   flashlink-trace 1 program="flashlink" version="1.0.0" read_bound_ms=10000 ...
// Every other line is one event:
//   MICROSECONDS tTHREAD KIND key=value key=value ...
// A value is a decimal number (-1), a hexadecimal number (0x04d8), a run of hexadecimal byte
// pairs (0161...), or a quoted text ("Upg app.hex\n", with \\, \", \n, \r, \t and \xHH escapes;
// every byte outside printable ASCII is escaped). Readers skip fields and kinds they do not know,
// so a later version still reads older traces and an older reader tells what it can.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view trace_magic = "flashlink-trace";
inline constexpr int trace_format_version = 1;

// Event kinds.
namespace trace_kind {
inline constexpr std::string_view line = "line";            // console line received: text
inline constexpr std::string_view input_end = "input-end";  // end of standard input
inline constexpr std::string_view answer = "answer";        // standard output: text
inline constexpr std::string_view enumerate = "enumerate";  // hid_enumerate: matches
inline constexpr std::string_view entry = "entry";  // a matching entry: path vid pid serial product
inline constexpr std::string_view open = "open";    // hid_open: vid pid result [error]
inline constexpr std::string_view product = "product";  // hid_get_product_string: result text
inline constexpr std::string_view nonblocking = "nonblocking";  // hid_set_nonblocking: value result
inline constexpr std::string_view write = "write";  // hid_write: attempt result bytes [error]
inline constexpr std::string_view read = "read";  // hid_read(_timeout): bound result bytes [error]
inline constexpr std::string_view bound = "bound";  // a timed read reached its bound: ms
inline constexpr std::string_view close = "close";  // hid_close
inline constexpr std::string_view exit = "exit";    // hid_exit
inline constexpr std::string_view reset = "reset";  // the link is taken down to search again
inline constexpr std::string_view stop = "stop";    // a stop signal is served: the program ends
}  // namespace trace_kind

// One decoded line: the header's fields, or an event. Values are kept as written, quoted texts
// already unescaped; the accessors below read them as numbers, bytes or text.
struct trace_event {
    std::uint64_t micros = 0;
    int thread = 0;
    std::string kind;
    std::vector<std::pair<std::string, std::string>> fields;
};

// ---- encoder ---------------------------------------------------------------------------------
// The start of an event line: time, thread and kind (no newline).
std::string trace_line_start(std::uint64_t micros, int thread, std::string_view kind);

// Appends " key=value" in the forms above.
void trace_put_number(std::string& line, std::string_view key, long long value);
void trace_put_hex_number(std::string& line, std::string_view key, unsigned value);
void trace_put_bytes(std::string& line, std::string_view key, std::span<const std::uint8_t> bytes);
void trace_put_text(std::string& line, std::string_view key, std::string_view text);

// Appends `bytes` as lower-case hex digits, two a byte, as a trace writes them.
void append_hex(std::string& text, std::span<const std::uint8_t> bytes);

// The header line without its fields: magic and version.
std::string trace_header_start();

// ---- decoder ---------------------------------------------------------------------------------
// Decodes the first line (without its newline) into `header`: kind is the magic, the field
// "format" the version, then the line's own fields.
// Gives "" or the reason it is no trace this version reads.
std::string decode_trace_header(std::string_view line, trace_event& header);

// Decodes an event line (without its newline). Gives "" or the reason in a few words.
std::string decode_trace_event(std::string_view line, trace_event& event);

// The value of `key`, if the event has it.
const std::string* trace_field(const trace_event& event, std::string_view key);

// `key` read as a decimal or 0x-hexadecimal number; none when missing or malformed.
std::optional<long long> trace_number(const trace_event& event, std::string_view key);

// `key` read as hexadecimal byte pairs; none when missing or malformed.
std::optional<std::vector<std::uint8_t>> trace_bytes(const trace_event& event,
                                                     std::string_view key);

// Reads a whole trace, line by line, for the tools: the header, then each event in order, with
// the checks every reader needs (the header first, one event per line, times never going back).
// `on_event` gets each event and its line number and gives "" to go on or a reason to stop.
// Gives "" or "line N: reason".
template <typename Callback>
std::string read_trace_text(std::string_view text, trace_event& header, Callback on_event);

// Splits `text` at its newlines; the last line may lack one. A line of zero bytes at the end is
// not a line.
std::vector<std::string_view> trace_lines(std::string_view text);

template <typename Callback>
std::string read_trace_text(std::string_view text, trace_event& header, Callback on_event) {
    const std::vector<std::string_view> lines = trace_lines(text);
    if (lines.empty()) return "line 1: empty trace";
    if (std::string reason = decode_trace_header(lines[0], header); !reason.empty())
        return "line 1: " + reason;
    std::uint64_t last = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string number = "line " + std::to_string(i + 1) + ": ";
        trace_event event;
        if (std::string reason = decode_trace_event(lines[i], event); !reason.empty())
            return number + reason;
        if (event.micros < last) return number + "time goes back";
        last = event.micros;
        if (std::string reason = on_event(event, i + 1); !reason.empty()) return number + reason;
    }
    return "";
}
