/*
 * Computes one CRC-16 in two ways, bit by bit and through a 256-entry table built at compile time
 * from the same bit step. Both start at 0 and take the high bit first, so no bytes give 0.
 */
#include "crc16_reference.h"

#include <array>

namespace {

constexpr std::uint16_t polynomial = 0x1021;

// For 0x0100, seven shifts give 0x8000; the eighth drops the top bit and leaves 0x1021, which is
// table entry 1.
constexpr std::uint16_t shift_byte(std::uint16_t reg) {
    for (int bit = 0; bit < 8; ++bit) {
        reg = (reg & 0x8000) ? static_cast<std::uint16_t>((reg << 1) ^ polynomial)
                             : static_cast<std::uint16_t>(reg << 1);
    }
    return reg;
}

constexpr std::array<std::uint16_t, 256> make_byte_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i)
        table[i] = shift_byte(static_cast<std::uint16_t>(i << 8));
    return table;
}
constexpr auto byte_table = make_byte_table();

}  // namespace

std::uint16_t crc16_bitwise(std::span<const std::uint8_t> bytes) {
    std::uint16_t reg = 0;
    for (const std::uint8_t b : bytes)
        reg = shift_byte(static_cast<std::uint16_t>(reg ^ (b << 8)));
    return reg;
}

std::uint16_t crc16_byte_table(std::span<const std::uint8_t> bytes) {
    std::uint16_t reg = 0;
    for (const std::uint8_t b : bytes)
        reg = static_cast<std::uint16_t>((reg << 8) ^ byte_table[(reg >> 8) ^ b]);
    return reg;
}
