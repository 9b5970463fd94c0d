// The application report and its message, and the reading of the device's block answers.
// Nothing here is escaped: every field stands at a fixed position, so the device finds SOH and
// EOT by place, and data bytes 0x01, 0x04 and 0x10 travel as they are.
#include <algorithm>

#include "appcmd.h"
#include "base.h"
#include "bootlink.h"

namespace {
constexpr std::size_t first_message_at = 2;
constexpr std::size_t max_messages = 4;
constexpr std::size_t tail_tag_at = 62;
constexpr std::size_t tail_mark_at = 63;
}  // namespace

app_message build_app_message(std::span<const std::uint8_t, 3> command,
                              std::span<const std::uint8_t, 4> data) {
    app_message message{};
    message[0] = SOH;
    std::copy(command.begin(), command.end(), message.begin() + 1);
    std::copy(data.begin(), data.end(), message.begin() + 4);
    // The message's CRC covers the data alone and goes high byte first, the opposite order of
    // the boot frame's checksum.
    put_be16(std::span(message).subspan<8, 2>(), crc16(data));
    message[10] = EOT;
    return message;
}

app_report build_app_report(std::uint8_t kind, std::uint8_t tail_tag,
                            std::span<const app_message> messages) {
    app_report report{};
    report[0] = app_lead_byte;
    report[1] = kind;
    // Four messages end at byte 45; more would run into the filler and the tail.
    const std::size_t count = std::min(messages.size(), max_messages);
    for (std::size_t i = 0; i < count; ++i) {
        std::copy(messages[i].begin(), messages[i].end(),
                  report.begin() + first_message_at + i * messages[i].size());
    }
    report[tail_tag_at] = tail_tag;
    report[tail_mark_at] = app_tail_mark;
    return report;
}

app_report build_one_message_report(std::uint8_t kind, std::uint8_t tail_tag,
                                    std::span<const std::uint8_t, 3> command,
                                    std::span<const std::uint8_t, 4> data) {
    const std::array<app_message, 1> message{build_app_message(command, data)};
    return build_app_report(kind, tail_tag, message);
}

std::optional<app_report_fields> decode_app_report(
    std::span<const std::uint8_t, report_length> report) {
    if (report[0] != app_lead_byte) return std::nullopt;
    app_report_fields fields;
    fields.kind = report[1];
    fields.tail_tag = report[tail_tag_at];
    fields.tail_mark_ok = report[tail_mark_at] == app_tail_mark;
    constexpr std::size_t size = std::tuple_size_v<app_message>;
    for (std::size_t i = 0; i < max_messages; ++i) {
        const auto slot = report.subspan(first_message_at + i * size, size);
        if (slot[0] != SOH) continue;
        app_message_fields message;
        std::copy_n(slot.begin() + 1, 3, message.command.begin());
        std::copy_n(slot.begin() + 4, 4, message.data.begin());
        message.crc = get_be16(slot.subspan<8, 2>());
        message.framed = slot[10] == EOT;
        message.crc_ok = message.crc == crc16(message.data);
        fields.messages.push_back(message);
    }
    return fields;
}

bool answer_is_ok(std::span<const std::uint8_t, hid_buffer_length> answer) {
    return answer[0] == 'O' && answer[1] == 'K' && answer[2] == 0;
}

bool answer_starts_with_ok(std::span<const std::uint8_t, hid_buffer_length> answer) {
    return answer[0] == 'O' && answer[1] == 'K';
}
