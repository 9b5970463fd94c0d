// Erase and programming of the application flash, and the hex text decoding shared by the HEX
// record readers and the firmware header check.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "bootlink.h"
#include "output_lines.h"
#include "progress.h"
#include "stop_request.h"

namespace {

// One pair read the way "%x" reads "0x" and the pair: its leading digits, up to the first
// character that is no digit, so "7G" is 0x07 and "G7" is 0.
constexpr std::uint8_t pair_value(char high, char low) {
    const int h = hex_digit_values[static_cast<unsigned char>(high)];
    const int l = hex_digit_values[static_cast<unsigned char>(low)];
    if (h < 0) return 0;
    if (l < 0) return static_cast<std::uint8_t>(h);
    return static_cast<std::uint8_t>(h * 16 + l);
}
static_assert(pair_value('0', 'A') == 0x0A && pair_value('1', 'b') == 0x1B);
static_assert(pair_value('7', 'G') == 0x07 && pair_value('G', '7') == 0x00);
static_assert(pair_value('C', '\n') == 0x0C);

constexpr int records_per_frame = 10;

}  // namespace

std::size_t hex_to_bytes(const char* text, std::span<std::uint8_t> out) {
    std::size_t stored = 0;
    if (text == nullptr) return 0;
    for (const char* p = text; p[0] != '\0' && p[1] != '\0' && stored < out.size(); p += 2) {
        out[stored++] = pair_value(p[0], p[1]);
    }
    return stored;
}

bool read_hex_line(std::FILE* file, std::string& line) {
    line.clear();
    // Taken a chunk at a time: fgets locks the stream once a call, where fgetc locks it once a
    // character in a program with threads, which made reading a 1 MiB image cost 4 times more.
    std::array<char, 128> chunk;
    bool any = false;
    for (;;) {
        // Filled with LF first: fgets stores a zero behind what it read and leaves the rest
        // alone, so a line holding zero bytes is still measured right. The first LF is the
        // line's own when the zero follows it, else the first untouched filler, with the zero
        // just before it (the file ended); no LF at all means a full chunk of a longer line.
        chunk.fill('\n');
        if (std::fgets(chunk.data(), static_cast<int>(chunk.size()), file) == nullptr) return any;
        any = true;
        const auto* newline =
            static_cast<const char*>(std::memchr(chunk.data(), '\n', chunk.size()));
        const std::size_t at =
            newline != nullptr ? static_cast<std::size_t>(newline - chunk.data()) : chunk.size();
        const bool ended = newline != nullptr && at + 1 < chunk.size() && chunk[at + 1] == '\0';
        const std::size_t length = newline == nullptr ? chunk.size() - 1 : ended ? at : at - 1;
        // A line longer than any valid record is kept only up to max_hex_line characters; the
        // rest of it is dropped, never handed out as a line of its own.
        line.append(chunk.data(), std::min(length, max_hex_line - line.size()));
        if (ended) {
            // Text mode drops the CR of a CR LF on some platforms only; drop it everywhere so
            // every platform decodes the same bytes.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            line.push_back('\n');
            return true;
        }
        if (newline != nullptr) return true;  // the last line, with no LF
    }
}

std::size_t decode_record_line(const std::string& line,
                               std::span<std::uint8_t, max_record_bytes> record) {
    std::fill(record.begin(), record.end(), 0);
    if (line.empty() || line[0] != ':') return 0;
    // At most max_record_bytes: only a broken line holds more, and its surplus is dropped.
    return hex_to_bytes(line.c_str() + 1, record);
}

void erase_flash(hid_device* device) {
    report_bytes report{};
    const std::array<std::uint8_t, 1> payload{boot_command_erase};
    encode_boot_frame(payload, report);
    // No answer is read: the device's reply stays queued until a verification drains it.
    (void)write_report(report, device);
    print_answer("Ers|Flash Erased\n");
}

namespace {
// Record lines from the file's read position to its end, for the account of a stopped "Upg".
long remaining_records(std::FILE* file) {
    long count = 0;
    std::string line;
    while (read_hex_line(file, line))
        count += line[0] == ':' ? 1 : 0;
    return count;
}
}  // namespace

void program_flash(const char* path, hid_device* device) {
    erase_flash(device);
    if (path == nullptr) return;
    const file_ptr file = open_input_file(path, "r");
    if (!file) {
        say_input_not_opened("Upg", path, "; the flash was erased first, nothing was programmed");
        return;
    }
    check_hex_file(file.get(), "Upg", path);

    // The group: command byte and records.
    std::array<std::uint8_t, max_program_payload> group{};
    std::size_t group_length = 1;
    int group_records = 0;
    long records_sent = 0;
    // Frames go out whole: a stop request is served between them, never inside one.
    progress_begin("Upg", file_size(file.get()), "bytes");
    auto send_group = [&] {
        if (stop_point()) return false;
        send_frame(std::span(group).first(group_length), device);
        // The share of the file read, which the frames sent so far stand for.
        progress_update(static_cast<std::uint64_t>(std::ftell(file.get())));
        records_sent += group_records;
        group.fill(0);
        group[0] = boot_command_program;
        group_length = 1;
        group_records = 0;
        return true;
    };
    group[0] = boot_command_program;

    std::string line;
    std::array<std::uint8_t, max_record_bytes> record{};
    bool stopped = false;
    while (!stopped && read_hex_line(file.get(), line)) {
        if (line[0] != ':') continue;  // blank and comment lines are no records
        const std::size_t count = decode_record_line(line, record);
        // Ten records of up to 31 bytes make the largest payload callers may send. Records
        // read whole can be longer; a group that one would push past that size goes out first.
        if (group_records > 0 && group_length + count > max_program_payload && !send_group()) {
            stopped = true;
            ++group_records;  // this record is not sent either
            break;
        }
        std::copy_n(record.begin(), count,
                    group.begin() + static_cast<std::ptrdiff_t>(group_length));
        group_length += count;
        ++group_records;  // a record line that decodes to nothing still counts
        if (group_records == records_per_frame) stopped = !send_group();
    }
    if (!stopped && group_records > 0) stopped = !send_group();

    if (stopped) {
        const long total = records_sent + group_records + remaining_records(file.get());
        report_stop("Upg stopped after " + std::to_string(records_sent) + " of " +
                    std::to_string(total) +
                    " records: the application flash is incomplete; program it again before "
                    "leaving the bootloader");
        return;
    }
    progress_end();
    print_answer("Upg|Flash Programmed\n");
}
