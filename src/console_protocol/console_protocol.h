// The console's protocol as front ends read it (docs/console.md): every answer and connect line
// they decide a run's outcome on, by name, and the machine lines of --progress on standard error
// with their encoder and decoder side by side. The back end prints through these names and the
// station reads through them, so a line is spelled in one place.
//
// Lines are given without their "\n"; texts are exact, trailing spaces and spellings included.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace console_line {

// ---- connection ------------------------------------------------------------------------------
inline constexpr std::string_view banner = "Brantix App ";
inline constexpr std::string_view waiting_for_bootloader = "waiting for bootloader";
inline constexpr std::string_view waiting_for_main = "waiting for main";
inline constexpr std::string_view please_connect = "Please connect a Brantix device";
// "<product string> Connected": a device was found, before its mode is known.
inline constexpr std::string_view product_connected_suffix = " Connected";
inline constexpr std::string_view connected_bootloader = "Connected in Bootloader mode ";
inline constexpr std::string_view connected_main = "Connected in Main mode ";
inline constexpr std::string_view unable_to_open = "unable to open device";
inline constexpr std::string_view no_product_string = "Problemo";
inline constexpr std::string_view console_started = "HID Terminal Started ";
// The prompt: no newline follows it.
inline constexpr std::string_view prompt = "->";

// ---- answers ---------------------------------------------------------------------------------
inline constexpr std::string_view flash_erased = "Ers|Flash Erased";
inline constexpr std::string_view flash_programmed = "Upg|Flash Programmed";
inline constexpr std::string_view crc_successful = "Vrf|CRC Successful";
inline constexpr std::string_view crc_failed = "Vrf|CRC Failed";
inline constexpr std::string_view no_header = "No header available";
inline constexpr std::string_view data_size_match = "Data size match";
// "missmatch" as the front ends know it: they match the line byte for byte.
inline constexpr std::string_view data_size_mismatch = "Data size missmatch";
inline constexpr std::string_view download_ok = "Dow|OK";
inline constexpr std::string_view download_error = "Dow|error";
inline constexpr std::string_view download_file_error = "Error opening the file ";
inline constexpr std::string_view upload_ok = "Upl|OK";
inline constexpr std::string_view closing = "Closing Device";

// The answers that carry device bytes as they are, zero bytes and newlines included: the tag,
// then exactly that many bytes, then "\n".
inline constexpr std::string_view version_tag = "Red|";
inline constexpr std::size_t version_answer_bytes = 8;
inline constexpr std::string_view reboot_tag = "Rbt|";
inline constexpr std::size_t reboot_answer_bytes = 9;
inline constexpr std::string_view write_word_tag = "Wrd|";
inline constexpr std::size_t write_word_answer_bytes = 8;
// The one text answer behind a binary tag: every read of "Red" failed.
inline constexpr std::string_view version_failed = "Red|err";

// ---- the transport's lines, in the middle of any command ---------------------------------------
inline constexpr std::string_view write_failed = "Unable to write()";
// Followed by HIDAPI's text for the failed write.
inline constexpr std::string_view write_error_prefix = "Error: ";
inline constexpr std::string_view read_empty = "waiting...";
inline constexpr std::string_view read_failed = "Unable to read()";

}  // namespace console_line

// The connect lines with a fixed text: after a lost link they come again, in the middle of the
// command that lost it.
inline constexpr std::array<std::string_view, 5> fixed_connect_lines{
    console_line::please_connect, console_line::connected_bootloader, console_line::connected_main,
    console_line::unable_to_open, console_line::no_product_string};

// True for a line that names the connection: the lines above, "<product> Connected" and
// "HID Terminal Started ".
constexpr bool is_connect_line(std::string_view line) {
    for (const std::string_view known : fixed_connect_lines)
        if (line == known) return true;
    return line.ends_with(console_line::product_connected_suffix) ||
           line == console_line::console_started;
}

// True for the lines the transport prints when a report could not be written for good.
constexpr bool is_write_failure_line(std::string_view line) {
    return line == console_line::write_failed || line.starts_with(console_line::write_error_prefix);
}

// ---- --progress: machine lines on standard error -------------------------------------------
// "progress CMD DONE TOTAL": CMD's progress, DONE of TOTAL units.
// "write-failed CMD DONE TOTAL": a report of CMD could not be written after all attempts, when
// DONE of TOTAL units were done; the command goes on.
enum class progress_kind { progress, write_failed };

inline constexpr std::string_view progress_word = "progress";
inline constexpr std::string_view write_failed_word = "write-failed";

struct progress_fields {
    progress_kind kind = progress_kind::progress;
    std::string command;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

// The line of `kind` for `command` (a word without spaces), with its newline.
std::string encode_progress_line(progress_kind kind, std::string_view command, std::uint64_t done,
                                 std::uint64_t total);

// The fields of one of the lines above (without its newline); none for any other line.
std::optional<progress_fields> decode_progress_line(std::string_view line);
