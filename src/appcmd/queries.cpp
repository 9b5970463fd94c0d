// The device queries "RCo", "Rbt", "Red" and "Wrd": one fixed request each, answer bytes printed
// one by one with "%c", zero bytes included, so every answer line has the same length.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "appcmd.h"
#include "bootlink.h"
#include "byte_order.h"
#include "link_state.h"
#include "output_lines.h"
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
    const std::array<app_message, 1> message{build_app_message(command, data)};
    return build_app_report(query_kind, query_tail_tag, message);
}

// A boot frame of a one-byte payload fits the first bytes of one report; the rest stays zero.
app_report one_byte_boot_frame(std::uint8_t code) {
    const std::array<std::uint8_t, 1> payload{code};
    app_report report{};
    encode_boot_frame(payload, report);
    return report;
}

// Prints `tag`, answer bytes [first, last] as they are, and the newline, as one line.
void print_answer_bytes(std::string_view tag,
                        std::span<const std::uint8_t, hid_buffer_length> answer, std::size_t first,
                        std::size_t last) {
    std::string line(tag);
    line.append(answer.begin() + static_cast<std::ptrdiff_t>(first),
                answer.begin() + static_cast<std::ptrdiff_t>(last) + 1);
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

bool cmd_rco(int value, hid_device* device) {
    // No answer is read: the device sends none worth waiting for.
    return write_report(build_rco_request(value), device);
}

void cmd_rbt(hid_device* device) {
    write_report(build_rbt_request(), device);  // a failed write has printed its own lines
    answer_bytes answer{};
    read_answer(device, answer);  // a failed or empty read leaves zero bytes to print
    print_answer_bytes("Rbt|", answer, 2, 10);
}

void cmd_red(hid_device* device) {
    // Attempts and pause come from the build profile: the earlier build asks once, at once.
    for (int attempt = 0; attempt < red_attempts; ++attempt) {
        if (red_pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(red_pause_ms));
        // The mode is read afresh for each request: the frame differs between the firmwares.
        write_report(build_red_request(in_bootloader), device);
        answer_bytes answer{};
        // Only a failed read is tried again; a read that reached its bound (0 bytes) is printed.
        if (read_answer(device, answer) >= 0) {
            print_answer_bytes("Red|", answer, 3, 10);
            return;
        }
    }
    print_answer("Red|err\n");
    print_diagnostic("Red: every read failed (" + std::to_string(red_attempts) +
                     (red_attempts == 1 ? " attempt): " : " attempts): ") + hid_error_text(device));
}

void cmd_wrd(std::span<const std::uint8_t, wrd_argument_bytes> argument, hid_device* device) {
    send_frame(build_wrd_payload(argument), device);  // pauses 5 ms after its report
    answer_bytes answer{};
    read_answer(device, answer);
    print_answer_bytes("Wrd|", answer, 2, 9);
}
