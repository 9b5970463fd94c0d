// Byte order helpers: each direction against hand-written bytes, and every put read back by its
// get.
#include "base.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

using pair = std::array<std::uint8_t, 2>;
using quad = std::array<std::uint8_t, 4>;

// The two bytes of each test value differ, so a swapped order can't pass. The same 0xA1B2 is
// stored both ways to show that the pairs mirror each other.
TEST(byte_order, sixteen_bits_either_way_round) {
    EXPECT_EQ(low_byte(0x1234), 0x34);
    EXPECT_EQ(high_byte(0x1234), 0x12);
    EXPECT_EQ(word_of(0x12, 0x34), 0x1234);
    EXPECT_EQ(word_of(0xFF, 0x00), 0xFF00);  // no sign reaches the high byte

    pair le{};
    put_le16(le, 0xA1B2);
    EXPECT_EQ(le, (pair{0xB2, 0xA1}));
    EXPECT_EQ(get_le16(le), 0xA1B2);

    pair be{};
    put_be16(be, 0xA1B2);
    EXPECT_EQ(be, (pair{0xA1, 0xB2}));
    EXPECT_EQ(get_be16(be), 0xA1B2);
}

TEST(byte_order, thirty_two_bits_least_significant_byte_first) {
    quad bytes{};
    put_le32(bytes, 0x9D0000F4);
    EXPECT_EQ(bytes, (quad{0xF4, 0x00, 0x00, 0x9D}));
    EXPECT_EQ(get_le32(bytes), 0x9D0000F4u);
    // With the top bit of each byte set, sign bits that spread while a byte is widened would spoil
    // the result.
    EXPECT_EQ(get_le32(quad{0xFF, 0xFF, 0xFF, 0xFF}), 0xFFFFFFFFu);
    EXPECT_EQ(get_le32(quad{0x01, 0x00, 0x00, 0x00}), 1u);
}

// A round trip finds a put and a get that disagree, but not two that share one mistake; the
// hand-written bytes in the tests above cover that.
TEST(byte_order, every_put_reads_back) {
    // The values lie around the edges where bytes and sign bits change, such as 0xFF to 0x100 and
    // 0x7FFF to 0x8000.
    for (const std::uint32_t value : {0u, 1u, 0x80u, 0xFFu, 0x100u, 0x7FFFu, 0x8000u, 0xFFFFu}) {
        const auto word = static_cast<std::uint16_t>(value);
        pair two{};
        put_le16(two, word);
        EXPECT_EQ(get_le16(two), word);
        put_be16(two, word);
        EXPECT_EQ(get_be16(two), word);
    }
    for (const std::uint32_t value : {0u, 0x01020304u, 0x80000000u, 0xFFFFFFFFu, 0x9FC00000u}) {
        quad four{};
        put_le32(four, value);
        EXPECT_EQ(get_le32(four), value);
    }
}

}  // namespace
