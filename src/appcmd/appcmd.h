// Application-mode commands: the application report format and the commands that use it.
#pragma once
#include <hidapi.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base.h"
#include "bootlink.h"

// ---- app_report.cpp: encoder and decoder side by side ---------------------------------------
using app_message = std::array<std::uint8_t, 11>;
using app_report = report_bytes;

inline constexpr std::uint8_t app_lead_byte = 0x61;
inline constexpr std::uint8_t app_tail_mark = 0xD4;

// SOH, the three command bytes, the four data bytes, crc16 of the data high byte first, EOT.
app_message build_app_message(std::span<const std::uint8_t, 3> command,
                              std::span<const std::uint8_t, 4> data);

// 0x61, kind, the messages from byte 2 on (11 bytes each, at most four), zero filler,
// tail tag at byte 62, 0xD4 at byte 63.
app_report build_app_report(std::uint8_t kind, std::uint8_t tail_tag,
                            std::span<const app_message> messages);

// The report of a single message: build_app_report of build_app_message(command, data).
app_report build_one_message_report(std::uint8_t kind, std::uint8_t tail_tag,
                                    std::span<const std::uint8_t, 3> command,
                                    std::span<const std::uint8_t, 4> data);

// The fields of one message as build_app_message lays them out. `framed`: SOH and EOT stand in
// their places; `crc_ok`: the crc16 matches the data.
struct app_message_fields {
    std::array<std::uint8_t, 3> command{};
    std::array<std::uint8_t, 4> data{};
    std::uint16_t crc = 0;
    bool framed = false;
    bool crc_ok = false;
};

// The fields of an application report: kind, tail tag, whether byte 63 is the tail mark, and
// the message slots that begin with SOH, in order. None when byte 0 is not the lead byte.
struct app_report_fields {
    std::uint8_t kind = 0;
    std::uint8_t tail_tag = 0;
    bool tail_mark_ok = false;
    std::vector<app_message_fields> messages;
};
std::optional<app_report_fields> decode_app_report(
    std::span<const std::uint8_t, report_length> report);

// Answer to a download block: true when it reads exactly "OK" (then a zero byte).
bool answer_is_ok(std::span<const std::uint8_t, hid_buffer_length> answer);

// Answer to a download block: true when it begins with "OK", whatever follows.
bool answer_starts_with_ok(std::span<const std::uint8_t, hid_buffer_length> answer);

// ---- download.cpp ----------------------------------------------------------------------------
inline constexpr std::uint8_t dow_block_kind = 0x05;
inline constexpr std::size_t dow_record_bytes = 7;
inline constexpr std::size_t dow_block_bytes = 4 * dow_record_bytes;

// The report of one download block: kind 0x05, tail tag 0x33, four messages, record i being
// bytes 7i..7i+6 of `block` (command bytes 0..2, data bytes 3..6).
app_report build_dow_block(std::span<const std::uint8_t, dow_block_bytes> block);

// "Dow": sends the file in acknowledged blocks of four 7-byte records. link_lost when a block
// could not be sent or too many answers in a row were wrong.
command_outcome cmd_dow(const char* path, hid_device* device);

// ---- upload.cpp ------------------------------------------------------------------------------
inline constexpr std::uint8_t upl_tail_tag = 0x31;
inline constexpr std::uint8_t upl_command_byte = 0x3D;  // '=', then the selector's two bytes
// The request for one selector: kind 0x01, tail tag 0x31, message 0x3D, selector high byte,
// low byte, four zero data bytes.
app_report build_upl_request(std::uint16_t selector);

// The 125 selectors in the order they are asked for: high byte 0x11..0x15 outer, low byte
// 0x01..0x19 inner, both ascending.
inline constexpr std::size_t upl_request_count = 125;
std::array<std::uint16_t, upl_request_count> upl_selectors();

// False for the selectors whose answers are read and dropped (0x1110 to 0x1119).
bool upl_answer_kept(std::uint16_t selector);

// "Upl": 125 requests, 115 answers of 7 bytes into the file, "Upl|OK\n". link_lost when a request
// could not be sent (the records so far stay in the file).
command_outcome cmd_upl(const char* path, hid_device* device);

// ---- queries.cpp -----------------------------------------------------------------------------
// "RCo" request for `value`: kind 0x01, tail tag 0xD4, message 0x63 0x20 0x01 with data v 0 0 0.
app_report build_rco_request(int value);

// "Rbt" request: the boot frame of the payload 0x08, zero-padded to 64 bytes.
app_report build_rbt_request();

// "Red" request: the boot frame of the payload 0x01 for a bootloader, else the application
// report with message 0x63 0x20 0x02 and data 0x03 0 0 0.
app_report build_red_request(bool bootloader);

// "Wrd" payload for send_frame: 0x07, the eight argument bytes, the low byte of crc16 over those
// nine bytes.
inline constexpr std::size_t wrd_payload_bytes = 10;
inline constexpr std::size_t wrd_argument_bytes = 8;
std::array<std::uint8_t, wrd_payload_bytes> build_wrd_payload(
    std::span<const std::uint8_t, wrd_argument_bytes> argument);

// The queries: each sends its request and prints its answer line.
command_outcome cmd_rco(int value, hid_device* device);
command_outcome cmd_rbt(hid_device* device);
// `bootloader`: the device's firmware is the bootloader, whose request is a boot frame.
command_outcome cmd_red(bool bootloader, hid_device* device);
command_outcome cmd_wrd(std::span<const std::uint8_t, wrd_argument_bytes> argument,
                        hid_device* device);

// ---- raw_command.cpp -------------------------------------------------------------------------
// The report of the raw pass-through: kind 0x01, tail tag 0x00, one message whose command bytes
// are the line's characters 1 to 3 and whose data bytes are its characters 4 to 7.
app_report build_raw_report(const char* line);

// Sends a seven-character line as one application message and prints the answer as text.
// link_lost when the write failed for good.
command_outcome send_raw_command(const char* line, hid_device* device);
