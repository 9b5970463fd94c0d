// The device queries "RCo", "Rbt", "Red" and "Wrd": one fixed request each, answer bytes printed
// one by one with "%c", zero bytes included, so every answer line has the same length.
#include <chrono>
#include <cstdio>
#include <string>

#include "appcmd.h"
#include "base.h"
#include "bootlink.h"
#include "profile.h"

namespace {
constexpr std::uint8_t query_kind = 0x01;
constexpr std::uint8_t query_tail_tag = 0xD4;
// The queries' application message: the command "c " and a byte naming the query.
constexpr std::uint8_t query_command_c = 0x63;
constexpr std::uint8_t query_command_space = 0x20;
constexpr std::uint8_t rco_query = 0x01;
constexpr std::uint8_t red_query = 0x02;
constexpr std::uint8_t red_query_data = 0x03;

app_report query_report(std::uint8_t third_command_byte, std::uint8_t first_data_byte) {
    const std::array<std::uint8_t, 3> command{query_command_c, query_command_space,
                                              third_command_byte};
    const std::array<std::uint8_t, 4> data{first_data_byte, 0x00, 0x00, 0x00};
    return build_one_message_report(query_kind, query_tail_tag, command, data);
}

// The boot frame of a short payload fits the first bytes of one report; the rest stays zero.
// Every byte stuffed, the checksum's two as well, with SOH and EOT: 2 * (size + 2) + 2 bytes.
template <std::size_t size>
app_report one_report_boot_frame(const std::array<std::uint8_t, size>& payload) {
    static_assert(2 * (size + 2) + 2 <= report_length);
    app_report report{};
    encode_boot_frame(payload, report);
    return report;
}

app_report one_byte_boot_frame(std::uint8_t code) {
    return one_report_boot_frame(std::array<std::uint8_t, 1>{code});
}

// Prints `tag`, `count` answer bytes from `first` on as they are, and the newline, as one line.
void print_answer_bytes(std::string_view tag,
                        std::span<const std::uint8_t, hid_buffer_length> answer, std::size_t first,
                        std::size_t count) {
    std::string line(tag);
    line.append(answer.begin() + static_cast<std::ptrdiff_t>(first),
                answer.begin() + static_cast<std::ptrdiff_t>(first + count));
    line.push_back('\n');
    print_answer(line);
}
}  // namespace

app_report build_rco_request(int value) {
    return query_report(rco_query, static_cast<std::uint8_t>(value));
}

app_report build_rbt_request() {
    return one_byte_boot_frame(boot_command_reboot);
}

app_report build_red_request(bool bootloader) {
    return bootloader ? one_byte_boot_frame(boot_command_version)
                      : query_report(red_query, red_query_data);
}

std::array<std::uint8_t, wrd_payload_bytes> build_wrd_payload(
    std::span<const std::uint8_t, wrd_argument_bytes> argument) {
    std::array<std::uint8_t, wrd_payload_bytes> payload{};
    payload[0] = boot_command_write_word;
    std::copy(argument.begin(), argument.end(), payload.begin() + 1);
    // The device expects a checksum byte of its own inside the payload, on top of the frame's.
    constexpr std::size_t checked = 1 + wrd_argument_bytes;
    payload[checked] = low_byte(crc16(std::span(payload).first<checked>()));
    return payload;
}

command_outcome cmd_rco(int value, hid_device* device) {
    // No answer is read: the device sends none worth waiting for.
    (void)write_report(build_rco_request(value), device);
    return run_outcome();
}

command_outcome cmd_rbt(hid_device* device) {
    // Read at once, whether or not the request went out; a failed or empty read leaves zero
    // bytes to print.
    constexpr exchange_policy rbt_exchange{
        .pause_before_read = false, .read_after_failed_write = true, .say_read_outcome = false};
    answer_bytes answer{};
    exchange(build_rbt_request(), device, answer, rbt_exchange);
    print_answer_bytes(console_line::reboot_tag, answer, 2, console_line::reboot_answer_bytes);
    return run_outcome();
}

command_outcome cmd_red(bool bootloader, hid_device* device) {
    // Attempts and pause come from the build profile: the earlier build asks once, at once. Only
    // a failed read is tried again; a read that reached its bound (0 bytes) is printed.
    const exchange_policy red_exchange{.pause_before_read = false,
                                       .read_after_failed_write = true,
                                       .say_read_outcome = false,
                                       .attempts = red_attempts,
                                       .pause_before_ms = red_pause_ms};
    answer_bytes answer{};
    const exchange_result result =
        exchange(build_red_request(bootloader), device, answer, red_exchange);
    if (result.count.value_or(-1) >= 0) {
        print_answer_bytes(console_line::version_tag, answer, 3,
                           console_line::version_answer_bytes);
        return run_outcome();
    }
    print_answer_line(console_line::version_failed);
    print_diagnostic("Red: every read failed (" + std::to_string(red_attempts) +
                     (red_attempts == 1 ? " attempt): " : " attempts): ") + hid_error_text(device));
    return run_outcome();
}

command_outcome cmd_wrd(std::span<const std::uint8_t, wrd_argument_bytes> argument,
                        hid_device* device) {
    // The frame of the payload fits one report; the answer is read after the report's pause,
    // whether or not the request went out.
    constexpr exchange_policy wrd_exchange{.read_after_failed_write = true,
                                           .say_read_outcome = false};
    answer_bytes answer{};
    exchange(one_report_boot_frame(build_wrd_payload(argument)), device, answer, wrd_exchange);
    print_answer_bytes(console_line::write_word_tag, answer, 2,
                       console_line::write_word_answer_bytes);
    return run_outcome();
}
