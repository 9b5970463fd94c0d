// "Dow": the download file as 7-byte records, four to a block, each block acknowledged.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "appcmd.h"
#include "base.h"
#include "bootlink.h"
#include "build_config.h"

namespace {
constexpr std::uint8_t dow_tail_tag = 0x33;
// Failed answers borne in a row; the one after them ends the download.
constexpr int dow_retry_allowance = 3;

// Size of the download file from a seek to its end. -1 when the file can't be measured or read:
// a pipe can't be re-read from 28 x block, and a folder opens but gives no bytes (and a size
// that is no size), so both are refused like a file that can't be opened.
long readable_size(std::FILE* file) {
    if (std::fseek(file, 0, SEEK_END) != 0) return -1;
    const long size = std::ftell(file);
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) return -1;
    if (std::fgetc(file) == EOF && std::ferror(file)) return -1;
    if (std::fseek(file, 0, SEEK_SET) != 0) return -1;
    return size;
}
// "3 of 10": blocks counted from 1, as a person counts them.
std::string block_name(long index, long blocks) {
    return std::to_string(index + 1) + " of " + std::to_string(blocks);
}

// What came instead of an acknowledgement: nothing, a failed read, or the answer's first bytes.
std::string answer_problem(int count, std::span<const std::uint8_t, hid_buffer_length> answer,
                           hid_device* device) {
    if (count == 0) return "no answer within " + std::to_string(read_bound_ms) + " ms";
    if (count < 0) return "reading the answer failed: " + hid_error_text(device);
    std::string shown = "the answer began ";
    for (std::size_t i = 0; i < 8; ++i) {
        std::array<char, 8> byte{};
        std::snprintf(byte.data(), byte.size(), i == 0 ? "%02X" : " %02X", answer[i]);
        shown += byte.data();
    }
    return shown;
}
}  // namespace

app_report build_dow_block(std::span<const std::uint8_t, dow_block_bytes> block) {
    std::array<app_message, 4> messages{};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto record = block.subspan(i * dow_record_bytes).first<dow_record_bytes>();
        messages[i] = build_app_message(record.first<3>(), record.subspan<3, 4>());
    }
    return build_app_report(dow_block_kind, dow_tail_tag, messages);
}

command_outcome cmd_dow(const char* path, hid_device* device) {
    const file_ptr file = open_input_file(path, "rb");
    const long size = file ? readable_size(file.get()) : -1;
    if (size < 0) {
        const int error_number = errno;
        print_answer_line(console_line::download_file_error);
        if (!file) {
            say_input_not_opened("Dow", path, "; nothing was sent");
        } else {
            print_diagnostic(std::string("Dow: cannot read ") + path + ": " +
                             std::strerror(error_number) + "; nothing was sent");
        }
        return run_outcome();
    }

    // One block more than the file's whole blocks: a file of whole blocks ends with an all-zero
    // block, and an empty file is one all-zero block; the device relies on that last block.
    const long blocks = size / static_cast<long>(dow_block_bytes) + 1;
    long block_index = 0;
    // Runs across blocks: only an exact "OK" restores it, so answers that merely begin with
    // "OK" wear it down while the blocks move on.
    int allowance = dow_retry_allowance;
    progress_begin("Dow", static_cast<std::uint64_t>(blocks), "blocks");
    while (block_index < blocks) {
        progress_update(static_cast<std::uint64_t>(block_index));
        // Between blocks, and after a wait for an answer that the stop cut short.
        if (stop_point()) {
            report_stop("Dow stopped after block " + std::to_string(block_index) + " of " +
                        std::to_string(blocks));
            return command_outcome::stopped;
        }
        // Read as a whole: the part past the end of the file stays zero, as a short record is
        // padded, and the read position stands at the next block afterwards.
        std::array<std::uint8_t, dow_block_bytes> block{};
        const std::size_t got = std::fread(block.data(), 1, block.size(), file.get());
        (void)got;  // a short read is the end of the file; the zero padding covers it
        const app_report report = build_dow_block(block);
        answer_bytes answer{};
        const std::optional<int> count = exchange(report, device, answer).count;
        if (!count) {
            print_diagnostic("Dow: block " + block_name(block_index, blocks) +
                             " could not be sent; the download stopped, the link is reset");
            return command_outcome::link_lost;
        }
        if (*count == 0 && stop_point()) continue;  // no answer: see above

        // Two separate tests: only an exact "OK" restores the allowance, but any answer that
        // begins with "OK" moves on to the next block.
        if (answer_is_ok(answer)) {
            print_answer_line(console_line::download_ok);
            allowance = dow_retry_allowance;
        } else if (--allowance < 0) {
            print_diagnostic("Dow: block " + block_name(block_index, blocks) + ": " +
                             std::to_string(dow_retry_allowance + 1) +
                             " answers in a row were not exactly \"OK\" (the last: " +
                             answer_problem(*count, answer, device) +
                             "); the download stopped, the link is reset");
            return command_outcome::link_lost;
        }
        if (answer_starts_with_ok(answer)) {
            ++block_index;
        } else {
            print_answer_line(console_line::download_error);
            print_diagnostic("Dow: block " + block_name(block_index, blocks) +
                             " not acknowledged (" + answer_problem(*count, answer, device) +
                             "); sending it again");
            // Back to the start of the block, so the next attempt sends the very same bytes.
            std::fseek(file.get(), block_index * static_cast<long>(dow_block_bytes), SEEK_SET);
        }
    }
    progress_end();
    return run_outcome();
}
