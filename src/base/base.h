// The base every layer stands on: answer and diagnostic lines, progress, the stop request, the
// session trace's writer, the files that commands name, byte order, and the outcome of a command.
#pragma once
#include <hidapi.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console_protocol.h"

// ---- the outcome of a command ----------------------------------------------------------------
// What a command tells the console when it ends: the console alone turns it into the link's
// state. `done` covers every command that ran its course, failures the answer lines report
// included; `write_failed` a command that ran its course though a report could not be written
// for good on the way (the transport's lines said so, and the command went on as before: the
// link state stays as for `done`); `link_lost` a command that found the device gone (a write that
// failed for good where the command cannot go on); `stopped` a command that a stop request cut
// short.
enum class command_outcome { done, write_failed, link_lost, stopped };

// ---- output_lines.cpp ------------------------------------------------------------------------
// The program's two ways out: answer lines on standard output, which front ends parse, and lines
// for a person on standard error. Every byte either stream carries goes through one of these
// two functions, so whatever must happen around an output line happens in one place.

// Writes `text` to standard output as it is (zero bytes included) and flushes it. `text` is
// usually one whole answer line with its newline; the prompt "->" and a line cut short by an
// unconvertible character (see locale_text) go out the same way. Once a stop request has cut
// a command short (command_cut_short), writes nothing.
void print_answer(std::string_view text);

// print_answer of `line` and its newline, as one write: the lines of console_protocol.h.
void print_answer_line(std::string_view line);

// Writes `line` (its newline included) to standard error and flushes it.
void print_note(std::string_view line);

// Writes one diagnostic for a person to standard error: the deliverable's name, ": ", `text`
// and a newline ("flashlink: cannot open app.hex: No such file or directory").
void print_diagnostic(std::string_view text);

// True when `stream` is a terminal: a person reads it (progress drawn in place) or types into it
// (hints for a mistyped command), rather than a front end's pipe or a file.
bool is_terminal(std::FILE* stream);

// `wide` in the multibyte form of the LC_CTYPE locale, as "%ls" prints it. None when a
// character has no form there: "%ls" then ends the output at that point, and callers do too.
std::optional<std::string> locale_text(const wchar_t* wide);

// ---- progress.cpp ----------------------------------------------------------------------------
// Progress of a long command ("Upg", "Vrf", "Dow", "Upl") on standard error, never on standard
// output: a line redrawn in place when standard error is a terminal, and with --progress the
// machine lines "progress CMD DONE TOTAL" for front ends. One command at a time (the console
// worker's); the output helpers call progress_hide / progress_show around every line they write.

// Turns the machine lines on (--progress). Off by default.
void progress_machine_lines(bool on);

// A command of `total` units (e.g. "bytes", "blocks", "records") begins: the machine line
// "progress CMD 0 TOTAL". `command` must outlive the command (a literal).
void progress_begin(std::string_view command, std::uint64_t total, std::string_view unit);

// `done` of the total units are done. Draws or prints at most ten times a second.
void progress_update(std::uint64_t done);

// The command did all its work: the machine line "progress CMD TOTAL TOTAL"; the terminal line
// goes away.
void progress_end();

// A report of the command in progress could not be written after all attempts: with machine
// lines on, "write-failed CMD DONE TOTAL" at once, DONE as the last update gave it. Nothing
// otherwise, and nothing when no command is in progress.
void progress_write_failed();

// The command ended early (a lost link, a stop): no final machine line; the terminal line goes
// away. Harmless when no command is in progress.
void progress_abandon();

// Takes the terminal line off the screen before another line is written to either stream, and
// draws it again after. Only the output helpers call these.
void progress_hide();
void progress_show();

// The terminal line for `done` of `total` units after `seconds`: command, percent, done/total
// with the unit, rate and time left ("Upg  42%  276480/655360 bytes  52.1 KB/s  4 s left").
std::string progress_terminal_text(std::string_view command, std::uint64_t done,
                                   std::uint64_t total, std::string_view unit, double seconds);

// ---- stop_request.cpp ------------------------------------------------------------------------
// Stopping a command early: the flag that SIGINT and SIGTERM (and Windows' console control
// events) raise, and the check the command loops make at their safe points. It lives in the
// lowest layer because every command loop, bootloader and application alike, calls it.

static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// Raised by the first stop request and never lowered (set from a signal handler: lock-free).
extern std::atomic<bool> stop_requested;

// The exit status a command cut short ends the program with: 128 + the signal's number.
extern std::atomic<int> stop_status;

// Set when a command ended early because of the stop request: from then on no answer line
// reaches standard output, and the program ends with stop_status instead of 0.
extern std::atomic<bool> command_cut_short;

// A safe point of a running command (between frames, blocks or records, between the slices of
// a wait for an answer): true when a stop has been requested, and the command then ends here,
// printing no further answer line. Marks the command as cut short.
bool stop_point();

// Says on standard error what the stopped command leaves behind, as one diagnostic line
// ("flashlink: Upl stopped after 40 of 115 records: up.bin holds the first 40"). Only the first
// call of a run prints: the most precise account, given where the command stopped, wins.
void report_stop(std::string_view what);

// The outcome of a command that ran to its end: stopped when a stop request cut it short on the
// way (command_cut_short), else done.
command_outcome run_outcome();

// ---- trace_writer.cpp ------------------------------------------------------------------------
// The session trace (--trace FILE): one line per event, written and flushed as it happens, so the
// file is whole up to the last event however the program ends. The line format is
// trace_format.h's. Every function here does nothing until trace_start has opened a file, so the
// calls stand beside each HIDAPI call and each output line whether or not a trace is taken.

// Creates or empties `path` and writes the header line. Gives "" or the system's reason
// ("No such file or directory"). Main thread, before any other thread starts.
std::string trace_start(const char* path);

// Standard input and output.
void trace_console_line(std::span<const char> bytes);
void trace_input_end();
void trace_answer(std::string_view text);

// HIDAPI calls, each with its arguments and result; the error text is asked from HIDAPI only
// for a failure.
void trace_enumeration(const hid_device_info* list);  // the entries discovery may accept
void trace_open(std::uint16_t vendor_id, std::uint16_t product_id, const hid_device* device);
void trace_product_string(int result, const wchar_t* text);
void trace_nonblocking(int value, int result);
void trace_write(std::span<const std::uint8_t> report, int attempt, int result, hid_device* device);
void trace_read(int bound_ms, int result, std::span<const std::uint8_t> answer, hid_device* device);
void trace_close();
void trace_exit();

// The program's own decisions.
void trace_bound_reached(int bound_ms);
void trace_link_reset();
void trace_stop();

// ---- files.cpp: the files that commands name ---------------------------------------------------
// An open file, closed when it goes out of scope.
struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Opens `path` for reading with `mode` when it names a regular file; empty otherwise (missing,
// unreadable, a folder, a FIFO, a device), without ever waiting for a writer.
file_ptr open_input_file(const char* path, const char* mode);

// Bytes in the open regular file `file` (0 when that can't be told); the position stays.
std::uint64_t file_size(std::FILE* file);

// Creates or empties `path` for binary writing; empty when that fails, and for a FIFO that
// nobody reads (never waits for a reader).
file_ptr create_output_file(const char* path);

// Why `path` does not open as open_input_file opens it, in a few words: the system's reason
// ("No such file or directory") or what the path names instead of a regular file.
std::string input_file_problem(const char* path);

// Says on standard error that `command` could not open its file, and why: "Vrf: cannot open
// PATH: REASON" followed by `consequence` (e.g. "; nothing was verified"). An empty path is
// said to be missing from the command line.
void say_input_not_opened(std::string_view command, const char* path,
                          std::string_view consequence = {});

// Says on standard error that `command` could not create `path`: `error_number` is the errno
// the failed creation left.
void say_output_not_created(std::string_view command, const char* path, int error_number);

// ---- byte order (header only) ----------------------------------------------------------------
// Byte order of the values the wire carries: 16-bit values either way round, 32-bit values
// least significant byte first.

constexpr std::uint8_t low_byte(std::uint16_t value) {
    return static_cast<std::uint8_t>(value & 0xFF);
}

constexpr std::uint8_t high_byte(std::uint16_t value) {
    return static_cast<std::uint8_t>(value >> 8);
}

constexpr std::uint16_t word_of(std::uint8_t high, std::uint8_t low) {
    return static_cast<std::uint16_t>(high << 8 | low);
}

// Low byte first.
constexpr void put_le16(std::span<std::uint8_t, 2> out, std::uint16_t value) {
    out[0] = low_byte(value);
    out[1] = high_byte(value);
}

constexpr std::uint16_t get_le16(std::span<const std::uint8_t, 2> in) {
    return word_of(in[1], in[0]);
}

// High byte first.
constexpr void put_be16(std::span<std::uint8_t, 2> out, std::uint16_t value) {
    out[0] = high_byte(value);
    out[1] = low_byte(value);
}

constexpr std::uint16_t get_be16(std::span<const std::uint8_t, 2> in) {
    return word_of(in[0], in[1]);
}

// Least significant byte first.
constexpr void put_le32(std::span<std::uint8_t, 4> out, std::uint32_t value) {
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

constexpr std::uint32_t get_le32(std::span<const std::uint8_t, 4> in) {
    std::uint32_t value = 0;
    for (std::size_t i = in.size(); i-- > 0;)
        value = value << 8 | in[i];
    return value;
}

// ---- the command-line rule of every program of the project (header only) ----------------------
// Words that begin with "--" are options, wherever they stand; an option that takes a value takes
// the word after it, whatever that word is. An unknown option, a missing or empty value, or one
// option given twice with different values is a mistake. Every other word is the program's own.

// One option of a program whose settings are `Options`: its name with the leading "--", the
// name of its value in the usage ("" for an option without a value), one line for the usage,
// and what it sets (`value` is null for an option without a value).
template <class Options>
struct option_row_of {
    std::string_view name;
    std::string_view value_name;
    std::string_view help;
    void (*apply)(Options& options, const char* value);
};

// Reads `arguments` (argv without the program's name) against `table` into `options`; the words
// that are neither options nor values go to `others`, in order. Gives "" on success, else the
// reason in one line (without a newline), e.g. "unknown option '--x'".
template <class Options>
std::string parse_command_line(std::span<char* const> arguments,
                               std::span<const option_row_of<Options>> table, Options& options,
                               std::vector<const char*>& others) {
    // The value each option took first, to refuse a second, different one: a front end must
    // never get a program that quietly acts on a value it did not mean.
    std::vector<const char*> taken(table.size(), nullptr);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view word = arguments[i];
        if (!word.starts_with("--")) {
            others.push_back(arguments[i]);
            continue;
        }
        std::size_t row = 0;
        while (row < table.size() && table[row].name != word)
            ++row;
        if (row == table.size()) return "unknown option '" + std::string(word) + "'";
        const option_row_of<Options>& option = table[row];
        const char* value = nullptr;
        if (!option.value_name.empty()) {
            const std::string needs = "option '" + std::string(word) + "' needs a value (" +
                                      std::string(option.value_name) + ")";
            if (i + 1 == arguments.size()) return needs;
            value = arguments[++i];
            // An empty word names nothing: "--serial \"$UNSET\"" must not select every device.
            if (value[0] == '\0') return needs + ", not an empty word";
            if (taken[row] != nullptr && std::string_view(taken[row]) != value)
                return "option '" + std::string(word) + "' given twice with different values";
            taken[row] = value;
        }
        option.apply(options, value);
    }
    return "";
}

// The usage's option lines: "  --name VALUE" padded to `column`, then the help, one line each.
template <class Options>
std::string option_lines(std::span<const option_row_of<Options>> table, std::size_t column) {
    std::string text;
    for (const option_row_of<Options>& option : table) {
        std::string left = "  " + std::string(option.name);
        if (!option.value_name.empty()) left.append(" ").append(option.value_name);
        left.resize(std::max(left.size() + 1, column), ' ');
        text += left + std::string(option.help) + "\n";
    }
    return text;
}
