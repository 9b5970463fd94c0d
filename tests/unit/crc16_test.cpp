// Every CRC-16/XMODEM in the tree against one table of check values: the program's crc16, the
// simulated device's sim_crc16, and the two references of tests/support (the bitwise textbook
// form and the 256-entry table the benchmarks measure against). Each vector names its source.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bootlink.h"
#include "byte_patterns.h"
#include "crc16_reference.h"
#include "device_model.h"

namespace {

struct crc16_implementation {
    const char* name;
    std::uint16_t (*crc)(std::span<const std::uint8_t>);
};

const crc16_implementation implementations[] = {
    {"program", crc16},
    {"simulated_device", sim_crc16},
    {"bitwise_reference", crc16_bitwise},
    {"byte_table_reference", crc16_byte_table},
};

struct crc_vector {
    const char* source;
    std::vector<std::uint8_t> bytes;
    std::uint16_t expected;
};

const std::vector<crc_vector>& check_values() {
    static const std::vector<crc_vector> vectors = {
        {"empty input: the initial value", {}, 0x0000},
        {"published CRC-16/XMODEM check value of \"123456789\"", text_bytes("123456789"), 0x31C3},
        {"\"abc\", worked by hand bit by bit", text_bytes("abc"), 0x9DD6},
        {"payload 01 of the frame example: polynomial times x^8, table entry 1", {0x01}, 0x1021},
        {"payload 02: table entry 2, the polynomial shifted once", {0x02}, 0x2042},
        {"payload 08: table entry 8", {0x08}, 0x8108},
        {"program frame with one extended address record, from the frame example",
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
    return vectors;
}

class crc16_check : public ::testing::TestWithParam<crc16_implementation> {};

TEST_P(crc16_check, gives_every_check_value) {
    for (const crc_vector& v : check_values())
        EXPECT_EQ(GetParam().crc(v.bytes), v.expected) << v.source;
}

// The CRC of a message followed by its own CRC, high byte first, is zero: a property that holds
// for any length and needs no other implementation.
TEST_P(crc16_check, a_message_with_its_crc_appended_gives_zero) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::uint8_t> bytes = random_bytes(rng() % 300, rng());
        const std::uint16_t crc = GetParam().crc(bytes);
        bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
        bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        EXPECT_EQ(GetParam().crc(bytes), 0x0000) << bytes.size() - 2 << " bytes";
    }
}

// Lengths around the report and record sizes and up to the whole image, against the bitwise
// reference (the bitwise one against the table): a table that steps several bits at a time may
// go wrong only at some lengths.
TEST_P(crc16_check, agrees_with_a_reference_at_any_length) {
    const auto reference = GetParam().crc == crc16_bitwise ? crc16_byte_table : crc16_bitwise;
    for (const std::size_t length :
         {1u, 2u, 3u, 15u, 16u, 17u, 63u, 64u, 65u, 311u, 1000u, 65536u, 1048576u}) {
        const auto bytes = random_bytes(length, static_cast<std::uint32_t>(length));
        EXPECT_EQ(GetParam().crc(bytes), reference(bytes)) << length << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(every_crc16, crc16_check, ::testing::ValuesIn(implementations),
                         [](const ::testing::TestParamInfo<crc16_implementation>& info) {
                             return info.param.name;
                         });

}  // namespace
