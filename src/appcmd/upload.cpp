// "Upl": 125 requests over the selectors 0x1101 to 0x1519, 115 answers of 7 bytes into a file.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "appcmd.h"
#include "base.h"
#include "bootlink.h"

namespace {
constexpr std::uint8_t upl_kind = 0x01;
constexpr std::uint8_t first_high = 0x11;
constexpr std::uint8_t last_high = 0x15;
constexpr std::uint8_t first_low = 0x01;
constexpr std::uint8_t last_low = 0x19;
constexpr std::size_t upl_record_bytes = 7;
}  // namespace

app_report build_upl_request(std::uint16_t selector) {
    const std::array<std::uint8_t, 3> command{upl_command_byte, high_byte(selector),
                                              low_byte(selector)};
    const std::array<std::uint8_t, 4> data{};
    return build_one_message_report(upl_kind, upl_tail_tag, command, data);
}

std::array<std::uint16_t, upl_request_count> upl_selectors() {
    std::array<std::uint16_t, upl_request_count> selectors{};
    std::size_t i = 0;
    for (unsigned high = first_high; high <= last_high; ++high) {
        for (unsigned low = first_low; low <= last_low; ++low) {
            selectors[i++] =
                word_of(static_cast<std::uint8_t>(high), static_cast<std::uint8_t>(low));
        }
    }
    return selectors;
}

bool upl_answer_kept(std::uint16_t selector) {
    // The device's answers to 0x1110..0x1119 hold nothing the file keeps; they are still asked
    // for and read so that the device's sequence stays as it expects.
    return !(high_byte(selector) == first_high && low_byte(selector) > 0x0F);
}

command_outcome cmd_upl(const char* path, hid_device* device) {
    file_ptr file = create_output_file(path);
    if (!file) {
        say_output_not_created("Upl", path, errno);
        return run_outcome();
    }

    std::size_t records = 0;
    const auto total = std::ranges::count_if(upl_selectors(), upl_answer_kept);
    // Between records, and after a wait for an answer that the stop cut short: the file then
    // holds exactly the records received, written out by the file's closing.
    auto stopped = [&] {
        const bool written = std::fclose(file.release()) == 0;
        report_stop("Upl stopped after " + std::to_string(records) + " of " +
                    std::to_string(total) + " records: " + path +
                    (written ? " holds the first " + std::to_string(records)
                             : " could not be written whole"));
        return command_outcome::stopped;
    };
    progress_begin("Upl", static_cast<std::uint64_t>(total), "records");
    // A failed write of the file: the upload ends, and "Upl|OK" never comes.
    const auto say_not_written = [&](int error_number) {
        print_diagnostic(std::string("Upl: cannot write ") + path + ": " +
                         std::strerror(error_number) + "; the upload stopped after " +
                         std::to_string(records) + " records");
    };
    for (const std::uint16_t selector : upl_selectors()) {
        progress_update(records);
        if (stop_point()) return stopped();
        answer_bytes answer{};
        const std::optional<int> count =
            exchange(build_upl_request(selector), device, answer).count;
        if (!count) {
            print_diagnostic(std::string("Upl: the upload stopped after ") +
                             std::to_string(records) + " records, which stay in " + path +
                             "; the link is reset");
            return command_outcome::link_lost;  // the records so far stay in the file
        }
        // After no answer the record is 7 zero bytes, unless the stop cut the wait short.
        if (*count == 0 && stop_point()) return stopped();
        // A file that takes no more bytes ends the upload like one that can't be created:
        // "Upl|OK\n" must never stand for a file that lacks records.
        if (upl_answer_kept(selector) &&
            std::fwrite(answer.data(), 1, upl_record_bytes, file.get()) != upl_record_bytes) {
            say_not_written(errno);
            return run_outcome();
        }
        records += upl_answer_kept(selector) ? 1 : 0;
    }
    // Buffered records reach the file only now; a failure here is a failed write as well.
    if (std::fclose(file.release()) != 0) {
        say_not_written(errno);
        return run_outcome();
    }
    progress_end();
    print_answer_line(console_line::upload_ok);
    return run_outcome();
}
