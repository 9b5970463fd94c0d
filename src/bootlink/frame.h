// The boot frame's encoder and decoder, and sending a frame (frame.cpp).
#pragma once
#include <hidapi.h>

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::uint8_t SOH = 0x01;
inline constexpr std::uint8_t EOT = 0x04;
inline constexpr std::uint8_t DLE = 0x10;

// Bootloader commands: the first payload byte of a frame.
inline constexpr std::uint8_t boot_command_version = 0x01;     // "Red" in bootloader mode
inline constexpr std::uint8_t boot_command_erase = 0x02;       // "Ers", and "Upg" first
inline constexpr std::uint8_t boot_command_program = 0x03;     // "Upg": HEX records
inline constexpr std::uint8_t boot_command_crc = 0x04;         // "Vrf": CRC of a range
inline constexpr std::uint8_t boot_command_write_word = 0x07;  // "Wrd"
inline constexpr std::uint8_t boot_command_reboot = 0x08;      // "Rbt"

// Largest encoded frame a caller produces: 15 whole reports, room for any 477-byte payload.
// send_frame still sends a longer frame whole, in as many reports as it takes.
inline constexpr std::size_t max_frame_bytes = 960;

// Encodes `payload` followed by its two checksum bytes (crc16 of the payload, low byte first)
// as a boot_frame into `out`: SOH, stuffed bytes, EOT. Gives the frame length, or 0 when the
// frame would not fit in `out` (then `out` is left unchanged).
std::size_t encode_boot_frame(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);

// Decodes a reply frame from a report: byte 0 is taken as its SOH and skipped; from byte 1 on,
// DLE takes the next byte literally, an unescaped EOT ends the frame, and so does the end of
// `report`. Gives the number of decoded bytes stored in `out` (never more than out.size()).
std::size_t decode_boot_frame(std::span<const std::uint8_t> report, std::span<std::uint8_t> out);

// Writes the boot frame of `payload` as 64-byte reports, each followed by a 5 ms pause.
// Failed slices are reported by write_report and do not stop the frame. Sends nothing for an
// empty payload. Gives the number of reports that could not be written for good.
std::size_t send_frame(std::span<const std::uint8_t> payload, hid_device* device);
