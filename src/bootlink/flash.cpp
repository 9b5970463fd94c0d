// Erase and programming of the application flash.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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
    const bool written = write_report(report, device);
    print_answer_line(console_line::flash_erased);
    const command_outcome outcome = run_outcome();
    if (outcome == command_outcome::done && !written) return command_outcome::write_failed;
    return outcome;
}

namespace {
// One program frame as the file's single pass laid it out: where its payload lies in the
// plan's bytes, the records it carries, and how far into the file they were read.
struct planned_frame {
    std::size_t first = 0;
    std::size_t length = 0;
    long records = 0;
    std::uint64_t file_position = 0;
};

// Everything "Upg" needs from its file, read once: the frames to send, the check's findings,
// and the record count a stop's account gives.
struct program_plan {
    std::vector<std::uint8_t> bytes;
    std::vector<planned_frame> frames;
    hex_checker checker;
    long records = 0;
};

// Reads the file from its start to its end, checking each line and grouping its records ten
// to a frame: ten records of up to 31 bytes make the largest payload callers may send, and a
// group that a longer record would push past that size is closed first.
program_plan plan_program(std::FILE* file) {
    program_plan plan;
    hex_line_reader reader{.file = file};
    planned_frame group;
    auto open_group = [&] {
        group = planned_frame{plan.bytes.size(), 1, 0, 0};
        plan.bytes.push_back(boot_command_program);
    };
    auto close_group = [&] {
        // The share of the file read, which the frame's records stand for.
        group.file_position = reader.position;
        plan.frames.push_back(group);
        open_group();
    };
    open_group();

    std::string_view line;
    std::array<std::uint8_t, max_record_bytes> record{};
    while (read_hex_line(reader, line)) {
        std::size_t count = 0;
        // Blank, comment and header lines are no records.
        if (!check_hex_line(plan.checker, line, record, &count)) continue;
        ++plan.records;
        if (group.records > 0 && group.length + count > max_program_payload) close_group();
        plan.bytes.insert(plan.bytes.end(), record.begin(),
                          record.begin() + static_cast<std::ptrdiff_t>(count));
        group.length += count;
        ++group.records;  // a record line that decodes to nothing still counts
        if (group.records == records_per_frame) close_group();
    }
    if (group.records > 0) close_group();
    plan.bytes.pop_back();  // the command byte of the group that stayed empty
    return plan;
}
}  // namespace

command_outcome program_flash(const char* path, hid_device* device) {
    const command_outcome erased = erase_flash(device);
    if (path == nullptr) return erased;
    const file_ptr file = open_input_file(path, "rb");
    if (!file) {
        say_input_not_opened("Upg", path, "; the flash was erased first, nothing was programmed");
        return erased;
    }
    // One pass over the file: its check's warnings come before any frame goes out, as they
    // would from a look of their own, and a stop can say how many records the file holds.
    const program_plan plan = plan_program(file.get());
    report_hex_check(plan.checker.result, "Upg", path);

    progress_begin("Upg", file_size(file.get()), "bytes");
    std::size_t failed_reports = erased == command_outcome::write_failed ? 1 : 0;
    if (failed_reports > 0) progress_write_failed();
    long records_sent = 0;
    // Frames go out whole: a stop request is served between them, never inside one.
    for (const planned_frame& frame : plan.frames) {
        if (stop_point()) {
            report_stop("Upg stopped after " + std::to_string(records_sent) + " of " +
                        std::to_string(plan.records) +
                        " records: the application flash is incomplete; program it again before "
                        "leaving the bootloader");
            return command_outcome::stopped;
        }
        const std::size_t failed =
            send_frame(std::span(plan.bytes).subspan(frame.first, frame.length), device);
        for (std::size_t i = 0; i < failed; ++i)
            progress_write_failed();
        failed_reports += failed;
        progress_update(frame.file_position);
        records_sent += frame.records;
    }
    progress_end();
    print_answer_line(console_line::flash_programmed);
    const command_outcome outcome = run_outcome();
    if (outcome == command_outcome::done && failed_reports > 0)
        return command_outcome::write_failed;
    return outcome;
}
