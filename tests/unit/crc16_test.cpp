// crc16: published check values, values worked out by hand from the frame and verification
// examples, and agreement with a plain bit-at-a-time CRC-16/XMODEM.
#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "bootlink.h"

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Reference: the textbook MSB-first shift register, one bit at a time.
std::uint16_t bitwise_xmodem(std::span<const std::uint8_t> bytes) {
    std::uint16_t reg = 0;
    for (std::uint8_t b : bytes) {
        reg ^= static_cast<std::uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i) {
            reg = (reg & 0x8000) ? static_cast<std::uint16_t>((reg << 1) ^ 0x1021)
                                 : static_cast<std::uint16_t>(reg << 1);
        }
    }
    return reg;
}

struct crc_case {
    const char* source;
    std::vector<std::uint8_t> bytes;
    std::uint16_t expected;
};

TEST(crc16, known_values) {
    const crc_case cases[] = {
        {"empty input", {}, 0x0000},
        {"published XMODEM check value", bytes_of("123456789"), 0x31C3},
        {"abc, as the bitwise reference gives it", bytes_of("abc"), 0x9DD6},
        {"frame of payload 01 (table entry 1)", {0x01}, 0x1021},
        {"frame of payload 02 (table entry 2)", {0x02}, 0x2042},
        {"frame of payload 08 (table entry 8)", {0x08}, 0x8108},
        {"program frame with one extended address record",
         {0x03, 0x02, 0x00, 0x00, 0x04, 0x1D, 0x00, 0xDD},
         0x7985},
        {"program frame of the two-record example",
         {0x03, 0x02, 0x00, 0x00, 0x04, 0x1D, 0x00, 0xDD, 0x00, 0x00, 0x00, 0x01, 0xFF},
         0xF946},
        {"CRC request of the verification example",
         {0x04, 0x00, 0x00, 0x00, 0x9D, 0xF0, 0xD8, 0x00, 0x00, 0x57, 0x86},
         0xE5DA},
        {"55536 erased bytes of the verification example", std::vector<std::uint8_t>(55536, 0xFF),
         0x8657},
        {"477 DLE bytes, the largest frame payload that always fits",
         std::vector<std::uint8_t>(477, 0x10), 0x0F92},
    };
    for (const crc_case& c : cases) {
        EXPECT_EQ(crc16(c.bytes), c.expected) << c.source;
        EXPECT_EQ(bitwise_xmodem(c.bytes), c.expected) << c.source << " (reference)";
    }
}

TEST(crc16, agrees_with_the_bitwise_reference) {
    std::mt19937 rng(2024);
    for (std::size_t length :
         {1u, 2u, 3u, 15u, 16u, 17u, 63u, 64u, 65u, 311u, 1000u, 65536u, 1048576u}) {
        std::vector<std::uint8_t> bytes(length);
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(rng());
        EXPECT_EQ(crc16(bytes), bitwise_xmodem(bytes)) << length << " bytes";
    }
}

// The CRC of a message followed by its own CRC, high byte first, is zero: a check that does
// not depend on any other implementation.
TEST(crc16, message_with_its_crc_appended_gives_zero) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(rng() % 300));
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(rng());
        const std::uint16_t crc = crc16(bytes);
        bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
        bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        EXPECT_EQ(crc16(bytes), 0x0000);
    }
}

}  // namespace
