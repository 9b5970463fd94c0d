/*
 * Makes test input from a formula, a seeded generator or text, and cuts it into zero-padded
 * 64-byte reports. The splitter hands each remaining tail to `report_of`, which takes at most 64
 * bytes of it.
 */
#include "byte_patterns.h"

#include <algorithm>
#include <random>

std::vector<std::uint8_t> pattern_bytes(std::size_t size, bool never_zero) {
    std::vector<std::uint8_t> bytes(size);
    // 7 is odd, so 256 steps visit each byte value once. Byte 219 is the zero (219 * 7 + 3 =
    // 1536), which `never_zero` turns into 1.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + 3) | (never_zero ? 1 : 0));
    return bytes;
}

std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(rng());
    return bytes;
}

std::vector<std::uint8_t> text_bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

report64 report_of(std::span<const std::uint8_t> head) {
    report64 report{};
    std::copy_n(head.begin(), std::min(head.size(), report.size()), report.begin());
    return report;
}

report64 report_of(std::string_view head) {
    report64 report{};
    std::copy_n(head.begin(), std::min(head.size(), report.size()), report.begin());
    return report;
}

std::vector<report64> split_into_reports(std::span<const std::uint8_t> bytes) {
    std::vector<report64> reports;
    // 200 bytes start reports at 0, 64, 128 and 192; the last holds 8 bytes and 56 zeros.
    for (std::size_t at = 0; at < bytes.size(); at += 64)
        reports.push_back(report_of(bytes.subspan(at)));
    return reports;
}
