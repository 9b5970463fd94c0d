// Reference forms of CRC-16/XMODEM (polynomial 0x1021, initial value 0, no reflection, no final
// XOR), written apart from the program's 16-entry table: what its crc16 is checked and measured
// against.
#pragma once
#include <cstdint>
#include <span>

// The textbook shift register, MSB first, one bit at a time.
std::uint16_t crc16_bitwise(std::span<const std::uint8_t> bytes);

// A byte at a time with a 256-entry table: what most code uses, so the usual yardstick.
std::uint16_t crc16_byte_table(std::span<const std::uint8_t> bytes);
