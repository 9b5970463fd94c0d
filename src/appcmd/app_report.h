// The application report: encoder and decoder side by side (app_report.cpp).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bootlink.h"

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
