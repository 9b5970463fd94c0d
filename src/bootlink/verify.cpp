// "Vrf": the HEX file's data laid into a copy of the flash window, its CRC compared with the
// one the device computes over the same range.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "base.h"
#include "bootlink.h"
#include "build_config.h"

namespace {

// Lives for the whole run so each verification reuses the same megabyte.
std::array<std::uint8_t, image_size> flash_image;

std::string hex_text(std::uint32_t value, int digits) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "0x%0*X", digits, static_cast<unsigned>(value));
    return text.data();
}
std::string hex32(std::uint32_t value) {
    return hex_text(value, 8);
}
std::string hex16(std::uint16_t value) {
    return hex_text(value, 4);
}

// Why a covered range gave no CRC request.
void say_range_too_short(covered_range covered) {
    if (covered.lowest >= covered.highest) {
        print_diagnostic("Vrf: the file holds no data inside the flash window (" +
                         hex32(image_base) + " + " + std::to_string(image_size) +
                         " bytes); the device was not asked, nothing was verified");
        return;
    }
    print_diagnostic(
        "Vrf: the file's data covers only " + std::to_string(covered.highest - covered.lowest) +
        " bytes from " + hex32(covered.lowest) + ", a check needs at least " +
        std::to_string(uncompared_tail) + "; the device was not asked, nothing was verified");
}

}  // namespace

std::optional<crc_range> crc_range_of(covered_range covered) {
    if (covered.lowest >= covered.highest) return std::nullopt;  // no data taken
    const std::uint32_t start = covered.lowest - covered.lowest % 4;
    // Not a rounding up to a multiple of 4: remainders 1 and 3 grow by 1 and 3. The request
    // keeps the rule it has always had, so the device is asked for the range it always was.
    const std::uint32_t end = covered.highest + covered.highest % 4;
    // The last 10000 bytes below the end are not compared. A shorter range has nothing to
    // compare at all: there is no request to make.
    if (end - start < uncompared_tail) return std::nullopt;
    return crc_range{start, end - start - uncompared_tail};
}

std::array<std::uint8_t, crc_request_bytes> build_crc_request(crc_range range,
                                                              std::uint16_t image_crc) {
    std::array<std::uint8_t, crc_request_bytes> payload{};
    payload[0] = boot_command_crc;
    put_le32(std::span(payload).subspan<1, 4>(), range.start);
    put_le32(std::span(payload).subspan<5, 4>(), range.length);
    put_le16(std::span(payload).subspan<9, 2>(), image_crc);
    return payload;
}

std::optional<crc_request_fields> decode_crc_request(std::span<const std::uint8_t> payload) {
    if (payload.size() != crc_request_bytes || payload[0] != boot_command_crc) return std::nullopt;
    crc_request_fields fields;
    fields.range = {get_le32(payload.subspan<1, 4>()), get_le32(payload.subspan<5, 4>())};
    fields.image_crc = get_le16(payload.subspan<9, 2>());
    return fields;
}

std::uint16_t decode_crc_reply(std::span<const std::uint8_t, hid_buffer_length> answer) {
    report_bytes decoded{};  // bytes the reply lacks read as zero
    decode_boot_frame(answer.first<report_length>(), decoded);
    return get_le16(std::span(decoded).subspan<1, 2>());
}

command_outcome verify_flash(const char* path, hid_device* device) {
    if (path == nullptr) return run_outcome();
    const file_ptr file = open_input_file(path, "rb");
    if (!file) {
        say_input_not_opened("Vrf", path, "; nothing was verified");
        return run_outcome();
    }

    // One pass lays the file and checks it; the check's warnings come before anything else
    // of the command, as they would from a look of their own.
    hex_checker checker;
    const covered_range covered = lay_hex_file(file.get(), flash_image, &checker);
    report_hex_check(checker.result, "Vrf", path);
    // The device's answer may take a while; the file is already read.
    const std::uint64_t size = file_size(file.get());
    progress_begin("Vrf", size, "bytes");
    progress_update(size);
    const std::optional<crc_range> range = crc_range_of(covered);
    if (!range) {
        progress_end();
        // Under 10000 bytes (or no data at all) leaves nothing to compare: nothing is asked of
        // the device, and nothing was verified.
        print_answer_line(console_line::crc_failed);
        say_range_too_short(covered);
        return run_outcome();
    }
    // start >= image_base and start + length = end - 10000 lies below the window's end.
    const std::uint16_t image_crc =
        crc16(std::span(flash_image).subspan(range->start - image_base, range->length));

    report_bytes report{};
    encode_boot_frame(build_crc_request(*range, image_crc), report);
    // The erase and program frames' replies are still queued; the CRC answer comes after them.
    constexpr exchange_policy crc_exchange{
        .pause_before_read = false, .drain_before_read = true, .read_after_failed_write = true};
    answer_bytes answer{};
    const int count = exchange(report, device, answer, crc_exchange).count.value_or(-1);

    // No answer reads as CRC 0, which an image CRC of 0 would match; but nothing was verified,
    // so only a report that came can make a success.
    const bool match = count > 0 && decode_crc_reply(answer) == image_crc;
    progress_end();
    print_answer_line(match ? console_line::crc_successful : console_line::crc_failed);
    if (match) return run_outcome();
    if (count == 0) {
        print_diagnostic("Vrf: no answer within " + std::to_string(read_bound_ms) +
                         " ms; nothing was verified");
    } else if (count < 0) {
        print_diagnostic("Vrf: reading the device's answer failed: " + hid_error_text(device) +
                         "; nothing was verified");
    } else {
        print_diagnostic("Vrf: the CRCs differ over " + hex32(range->start) + " + " +
                         std::to_string(range->length) + " bytes: file " + hex16(image_crc) +
                         ", device " + hex16(decode_crc_reply(answer)));
    }
    return run_outcome();
}
