// CRC-16/XMODEM, four bits at a time: a 32-byte table instead of a 512-byte one, at the cost of
// two table steps per byte, which is still quick enough for a 1 MiB image.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "bootlink.h"

namespace {

constexpr std::uint16_t polynomial = 0x1021;

// Entry i: the register after shifting the nibble i (at the top) through the polynomial.
constexpr std::array<std::uint16_t, 16> make_table() {
    std::array<std::uint16_t, 16> table{};
    for (unsigned i = 0; i < 16; ++i) {
        unsigned reg = i << 12;
        for (int bit = 0; bit < 4; ++bit) {
            reg = (reg & 0x8000) ? ((reg << 1) ^ polynomial) : (reg << 1);
            reg &= 0xFFFF;
        }
        table[i] = static_cast<std::uint16_t>(reg);
    }
    return table;
}

constexpr auto crc_table = make_table();

// Entry i is (i << 12) ^ (i << 5) ^ i, as x^16 = x^12 + x^5 + 1 modulo the polynomial: its top
// four bits are its own index.
constexpr bool top_nibble_is_index() {
    for (unsigned i = 0; i < 16; ++i) {
        if (crc_table[i] >> 12 != i) return false;
    }
    return true;
}
static_assert(top_nibble_is_index());

// One byte into the register, its high half first: two table steps, each index the register's
// top nibble XOR the next half of the byte. The register's top nibble after the first step is
// its second nibble before it XOR the first index (the entry's top nibble), so the second
// index is worked out without waiting for the first table load. That halves the chain of
// dependent operations a byte goes through; the steps and their results are the same.
constexpr std::uint16_t crc_step(std::uint16_t reg, std::uint8_t byte) {
    const unsigned r = reg;
    const unsigned first = (r >> 12) ^ (byte >> 4);
    const unsigned second = ((r >> 8) & 0x0F) ^ first ^ (byte & 0x0F);
    const unsigned after_first = ((r << 4) & 0xFFFF) ^ crc_table[first];
    return static_cast<std::uint16_t>(((after_first << 4) & 0xFFFF) ^ crc_table[second]);
}

constexpr std::uint16_t crc_of_text(std::string_view text) {
    std::uint16_t reg = 0;
    for (char c : text)
        reg = crc_step(reg, static_cast<std::uint8_t>(c));
    return reg;
}

static_assert(crc_table[1] == 0x1021 && crc_table[2] == 0x2042 && crc_table[4] == 0x4084 &&
              crc_table[8] == 0x8108 && crc_table[15] == 0xF1EF);
// Published CRC-16/XMODEM check value, and the value for "abc".
static_assert(crc_of_text("123456789") == 0x31C3);
static_assert(crc_of_text("abc") == 0x9DD6);
static_assert(crc_of_text("") == 0x0000);

}  // namespace

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t reg = 0;
    for (std::uint8_t b : bytes)
        reg = crc_step(reg, b);
    return reg;
}
