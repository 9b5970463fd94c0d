// Bootloader link: the CRC, the bootloader frame, the report transport and the flash commands.
#pragma once
#include <hidapi.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

// ---- crc16.cpp ----------------------------------------------------------------------------
// CRC-16/XMODEM (poly 0x1021, init 0, no reflection, no final XOR) with the 16-entry table,
// high half of each byte first. Empty input gives 0.
std::uint16_t crc16(std::span<const std::uint8_t> bytes);

// ---- frame.cpp: boot_frame encoder and decoder ---------------------------------------------
inline constexpr std::uint8_t SOH = 0x01;
inline constexpr std::uint8_t EOT = 0x04;
inline constexpr std::uint8_t DLE = 0x10;

// Largest encoded frame send_frame writes: whole 64-byte slices of its 1000-byte work area.
inline constexpr std::size_t max_frame_bytes = 960;

// Encodes `payload` followed by its two checksum bytes (crc16 of the payload, low byte first)
// as a boot_frame into `out`: SOH, stuffed bytes, EOT. Gives the frame length, or 0 when the
// frame would not fit in `out`.
std::size_t encode_boot_frame(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);

// Decodes a reply frame from a report: byte 0 is taken as its SOH and skipped; from byte 1 on,
// DLE takes the next byte literally, an unescaped EOT ends the frame, and so does the end of
// `report`. Gives the number of decoded bytes stored in `out` (never more than out.size()).
std::size_t decode_boot_frame(std::span<const std::uint8_t> report, std::span<std::uint8_t> out);

// Stores crc16 of payload[0, n) behind it (low byte, then high byte: `buffer` holds at least
// n + 2 bytes) and writes the encoded frame as 64-byte reports, each followed by a 5 ms pause.
// Failed slices are reported by write_report and do not stop the frame.
void send_frame(std::span<std::uint8_t> buffer, int n, hid_device* device);

// ---- transport.cpp: the only file that calls hid_write / hid_read ----------------------------
using report_bytes = std::array<std::uint8_t, 64>;  // one report as the program sends it
using answer_bytes = std::array<std::uint8_t, 65>;  // one answer buffer, the device's byte 0 first

// Sends 64 bytes as a 65-byte output report (report id 0). True as soon as one write succeeds;
// after the profile's attempts prints "Unable to write()\n" and "Error: %ls\n", gives false.
bool write_report(std::span<const std::uint8_t, 64> report, hid_device* device);

// Zeroes `answer`, reads one input report (waiting at most read_bound_ms; reaching the bound
// counts as 0 bytes), prints "waiting...\n" for 0 bytes and "Unable to read()\n" for a failure.
// Gives the count.
int read_report(hid_device* device, std::span<std::uint8_t, 65> answer);

// Like read_report but prints nothing: the plain read of "Red", "Rbt" and "Wrd".
int read_answer(hid_device* device, std::span<std::uint8_t, 65> answer);

// Throws away queued input: 100 non-blocking reads, then back to blocking reads.
void drain_input(hid_device* device);

// ---- flash.cpp: erase, programming, hex decoding --------------------------------------------
// Decodes hexadecimal digit pairs from `text` until a pair holds a NUL (or the text or `out`
// ends). Each pair reads as "%x" reads "0x" and the pair: 7G gives 0x07, G7 gives 0.
// Gives the number of bytes stored.
std::size_t hex_to_bytes(const char* text, std::span<std::uint8_t> out);

// Reads the next line of a HEX file whole (a CR before the LF is dropped; the LF is kept).
// False at the end of the file.
bool read_hex_line(std::FILE* file, std::string& line);

// "Ers": sends the erase frame in one report, prints "Ers|Flash Erased\n".
void erase_flash(hid_device* device);

// "Upg": erases, then sends the file's record lines ten to a frame; "Upg|Flash Programmed\n".
void program_flash(const char* path, hid_device* device);

// ---- verify.cpp ------------------------------------------------------------------------------
inline constexpr std::uint32_t image_base = 0x9D000000;
inline constexpr std::size_t image_size = 1024 * 1024;

// "Vrf": lays the file into flash_image, asks the device for the CRC of the covered range and
// prints "Vrf|CRC Successful\n" or "Vrf|CRC Failed\n".
void verify_flash(const char* path, hid_device* device);
