// Byte order of the values the wire carries.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

// Byte order of the values the wire carries: 16-bit values either way round, 32-bit values
// least significant byte first.

constexpr std::uint8_t low_byte(std::uint16_t value) {
    return static_cast<std::uint8_t>(value & 0xFF);
}

constexpr std::uint8_t high_byte(std::uint16_t value) {
    return static_cast<std::uint8_t>(value >> 8);
}

constexpr std::uint16_t word_of(std::uint8_t high, std::uint8_t low) {
    return static_cast<std::uint16_t>(high << 8 | low);
}

// Low byte first.
constexpr void put_le16(std::span<std::uint8_t, 2> out, std::uint16_t value) {
    out[0] = low_byte(value);
    out[1] = high_byte(value);
}

constexpr std::uint16_t get_le16(std::span<const std::uint8_t, 2> in) {
    return word_of(in[1], in[0]);
}

// High byte first.
constexpr void put_be16(std::span<std::uint8_t, 2> out, std::uint16_t value) {
    out[0] = high_byte(value);
    out[1] = low_byte(value);
}

constexpr std::uint16_t get_be16(std::span<const std::uint8_t, 2> in) {
    return word_of(in[0], in[1]);
}

// Least significant byte first.
constexpr void put_le32(std::span<std::uint8_t, 4> out, std::uint32_t value) {
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

constexpr std::uint32_t get_le32(std::span<const std::uint8_t, 4> in) {
    std::uint32_t value = 0;
    for (std::size_t i = in.size(); i-- > 0;)
        value = value << 8 | in[i];
    return value;
}
