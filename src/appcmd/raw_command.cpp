// The raw pass-through: a seven-character console line sent as one application message.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "appcmd.h"
#include "base.h"
#include "bootlink.h"

namespace {
constexpr std::uint8_t raw_kind = 0x01;
constexpr std::uint8_t raw_tail_tag = 0x00;
}  // namespace

app_report build_raw_report(const char* line) {
    std::array<std::uint8_t, 3> command{};
    std::array<std::uint8_t, 4> data{};
    std::memcpy(command.data(), line, command.size());
    std::memcpy(data.data(), line + 3, data.size());
    return build_one_message_report(raw_kind, raw_tail_tag, command, data);
}

command_outcome send_raw_command(const char* line, hid_device* device) {
    answer_bytes answer{};
    const std::optional<int> count = exchange(build_raw_report(line), device, answer).count;
    if (!count) return command_outcome::link_lost;
    // Text up to the first zero byte, never past the bytes read: nothing after an empty or
    // failed read, so the line is the newline alone.
    const std::size_t read = *count > 0 ? static_cast<std::size_t>(*count) : 0;
    const auto text_end = std::find(answer.begin(), answer.begin() + read, std::uint8_t{0});
    std::string text(answer.begin(), text_end);
    text.push_back('\n');
    print_answer(text);
    return run_outcome();
}
