// The CRC of boot frames and verification (crc16.cpp).
#pragma once
#include <cstdint>
#include <span>

// CRC-16/XMODEM (poly 0x1021, init 0, no reflection, no final XOR) with the 16-entry table,
// high half of each byte first. Empty input gives 0.
std::uint16_t crc16(std::span<const std::uint8_t> bytes);
