// Erase and programming of the application flash.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "base.h"
#include "bootlink.h"

namespace {
constexpr int records_per_frame = 10;
}  // namespace

command_outcome erase_flash(hid_device* device) {
    report_bytes report{};
    const std::array<std::uint8_t, 1> payload{boot_command_erase};
    encode_boot_frame(payload, report);
    // No answer is read: the device's reply stays queued until a verification drains it.
    (void)write_report(report, device);
    print_answer_line(console_line::flash_erased);
    return run_outcome();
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

command_outcome program_flash(const char* path, hid_device* device) {
    erase_flash(device);
    if (path == nullptr) return run_outcome();
    const file_ptr file = open_input_file(path, "r");
    if (!file) {
        say_input_not_opened("Upg", path, "; the flash was erased first, nothing was programmed");
        return run_outcome();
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
        return command_outcome::stopped;
    }
    progress_end();
    print_answer_line(console_line::flash_programmed);
    return run_outcome();
}
