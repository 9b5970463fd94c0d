// Device answers: byte 0 of the input picks the simulated device's mode (bit 0 set: main), the
// rest is a run of 64-byte reports (the last one zero-padded). Each report is decoded as the
// program decodes answers: the reply frame and its CRC, the download's "OK" tests; the rest of
// the input, taken as wide characters, is a product string. The same reports go to a fresh model
// of the simulated device, whose answers are read back with the program's decoders.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "appcmd.h"
#include "bootlink.h"
#include "byte_patterns.h"
#include "console.h"
#include "console_worker.h"
#include "device_model.h"
#include "devices.h"
#include "fuzz_check.h"
#include "link_state.h"

namespace {

using fuzz::require;

// A reply frame, read with an output of exactly `room` bytes on the heap.
void check_decode(const report_bytes& report, std::size_t room) {
    std::vector<std::uint8_t> out(room);
    const std::size_t stored = decode_boot_frame(report, out);
    require(stored <= room, "decoded more than the output holds");
}

// The encoder's frame of a payload taken from the report decodes back to the payload and its
// checksum (low byte first); the three-byte CRC reply gives its CRC to decode_crc_reply.
void check_round_trip(const report_bytes& report) {
    const std::size_t n = 1 + report[0] % 30;
    const std::span<const std::uint8_t> payload(report.data() + 1, n);
    report_bytes frame{};
    const std::size_t length = encode_boot_frame(payload, frame);
    if (length > 0) {
        std::array<std::uint8_t, 64> decoded{};
        const std::size_t count = decode_boot_frame(frame, decoded);
        const std::uint16_t crc = crc16(payload);
        require(count == n + 2 && std::equal(payload.begin(), payload.end(), decoded.begin()) &&
                    decoded[n] == (crc & 0xFF) && decoded[n + 1] == (crc >> 8),
                "frame round trip");
    }

    const std::array<std::uint8_t, 3> reply{0x04, report[1], report[2]};
    answer_bytes answer{};
    encode_boot_frame(reply, std::span(answer).first<64>());
    require(decode_crc_reply(answer) == (report[1] | report[2] << 8), "CRC reply round trip");
}

void check_answer(const report_bytes& report) {
    answer_bytes answer{};
    std::copy(report.begin(), report.end(), answer.begin());
    decode_crc_reply(answer);
    require(!answer_is_ok(answer) || answer_starts_with_ok(answer), "exact OK without prefix OK");
}

void check_product_string(std::span<const std::uint8_t> bytes) {
    // Terminated wide characters on the heap, exactly as many as the bytes fill.
    std::vector<wchar_t> wide(bytes.size() / sizeof(wchar_t) + 1, L'\0');
    std::memcpy(wide.data(), bytes.data(), bytes.size() / sizeof(wchar_t) * sizeof(wchar_t));
    std::array<char, 32> narrow{};
    const std::size_t count = narrow_product_string(wide.data(), narrow);
    require(count <= narrow.size(), "narrowed past 32 bytes");
    const bool bootloader = product_says_bootloader(wide.data());
    require(
        bootloader == (std::string_view(narrow.data(), count).find("BL") != std::string_view::npos),
        "mode differs from the narrowed string");
}

void check_model(bool main_mode, const std::vector<report_bytes>& reports,
                 std::span<const std::uint8_t> bytes) {
    // The model's CRC and the program's are two methods for one checksum.
    require(sim_crc16(bytes) == crc16(bytes), "model and program CRC differ");
    const std::vector<std::uint8_t> frame = sim_encode_frame(bytes);
    const std::vector<std::uint8_t> body = sim_decode_frame(std::span(frame).subspan(1));
    require(body.size() == bytes.size() + 2 && std::equal(bytes.begin(), bytes.end(), body.begin()),
            "model frame round trip");
    sim_decode_frame(bytes);

    // A fresh model for every input, copied from a pristine one: a megabyte of flash taken
    // anew each time would cost more than the rest of the run.
    static const device_model pristine;
    static device_model model;
    model = pristine;
    if (main_mode) model_set_mode(model, sim_mode::main);
    // The model sums its flash bit by bit: a CRC request over the whole megabyte costs it some
    // 150 ms under the sanitizers. Sixteen reports keep a run of them far below the time limit
    // and still hold the longest frame the program sends.
    constexpr std::size_t model_reports = 16;
    for (const report_bytes& report :
         std::span(reports).first(std::min(reports.size(), model_reports))) {
        const std::size_t requests = model.crc_requests.size();
        const std::vector<sim_answer> answers = model_receive(model, report);
        require(answers.size() <= 1, "more than one answer to a report");
        for (const sim_answer& reply : answers) {
            answer_bytes answer{};
            std::copy(reply.bytes.begin(), reply.bytes.end(), answer.begin());
            const std::uint16_t crc = decode_crc_reply(answer);
            if (model.crc_requests.size() > requests) {
                require(crc == model.crc_requests.back().device_crc, "CRC reply misread");
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool main_mode = (data[0] & 1) != 0;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);

    const std::vector<report_bytes> reports = split_into_reports(bytes);
    for (const report_bytes& report : reports) {
        check_decode(report, 64);
        check_decode(report, 1 + report[63] % 8);
        check_round_trip(report);
        check_answer(report);
    }
    check_product_string(bytes);
    check_model(main_mode, reports, bytes);
    return 0;
}
