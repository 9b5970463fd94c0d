// The boot_frame: SOH, payload and its crc16 (low byte first) with DLE stuffing, EOT. The
// encoder, the reply decoder and send_frame, which writes a frame as 64-byte reports.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "base.h"
#include "bootlink.h"

namespace {

constexpr bool needs_stuffing(std::uint8_t b) {
    return b == SOH || b == EOT || b == DLE;
}

}  // namespace

std::size_t encode_boot_frame(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out) {
    const std::uint16_t crc = crc16(payload);
    std::array<std::uint8_t, 2> checksum{};
    put_le16(checksum, crc);
    std::size_t length = 2;  // SOH and EOT
    for (std::uint8_t b : payload)
        length += needs_stuffing(b) ? 2 : 1;
    for (std::uint8_t b : checksum)
        length += needs_stuffing(b) ? 2 : 1;
    if (length > out.size()) return 0;

    std::size_t at = 0;
    out[at++] = SOH;
    auto put = [&](std::uint8_t b) {
        if (needs_stuffing(b)) out[at++] = DLE;
        out[at++] = b;
    };
    for (std::uint8_t b : payload)
        put(b);
    for (std::uint8_t b : checksum)
        put(b);
    out[at++] = EOT;
    return at;
}

std::size_t decode_boot_frame(std::span<const std::uint8_t> report, std::span<std::uint8_t> out) {
    std::size_t stored = 0;
    for (std::size_t i = 1; i < report.size() && stored < out.size(); ++i) {
        std::uint8_t b = report[i];
        if (b == DLE) {
            if (++i == report.size()) break;  // a DLE in the last byte escapes nothing
            b = report[i];
        } else if (b == EOT) {
            break;
        }
        out[stored++] = b;
    }
    return stored;
}

std::size_t send_frame(std::span<const std::uint8_t> payload, hid_device* device) {
    if (payload.empty()) return 0;
    // The work area is sized for the worst case of this payload (every byte stuffed), rounded
    // up to whole reports, so the zero bytes after the frame pad its last slice. A frame longer
    // than max_frame_bytes (no caller makes one) is still sent whole rather than cut short.
    const std::size_t worst = 2 * (payload.size() + 2) + 2;
    std::vector<std::uint8_t> work((worst + report_length - 1) / report_length * report_length, 0);
    const std::size_t length = encode_boot_frame(payload, work);

    report_bytes report{};
    std::size_t failed = 0;
    for (std::size_t at = 0; at < length; at += report.size()) {
        std::copy_n(work.begin() + static_cast<std::ptrdiff_t>(at), report.size(), report.begin());
        // A failed slice has been reported by write_report; the rest of the frame still goes.
        // A write the stop request cut short did not fail for good.
        if (!write_report(report, device) && !command_cut_short) ++failed;
        pause_for(report_pause);
    }
    return failed;
}
