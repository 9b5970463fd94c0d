// The bootloader protocol: the CRC, the boot frame, the report transport, erase, programming and
// verification.
#pragma once
#include <hidapi.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base.h"
#include "hex.h"

// ---- crc16.cpp ----------------------------------------------------------------------------
// CRC-16/XMODEM (poly 0x1021, init 0, no reflection, no final XOR) with the 16-entry table,
// high half of each byte first. Empty input gives 0.
std::uint16_t crc16(std::span<const std::uint8_t> bytes);

// ---- frame.cpp: boot_frame encoder and decoder ---------------------------------------------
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

// ---- transport.cpp: the only file that calls hid_write / hid_read ----------------------------
// Content bytes of one report, as the program sends it and the device answers.
inline constexpr std::size_t report_length = 64;
// The buffer HIDAPI reads and writes: one byte more than the content. A write puts the report id
// there first; a read is given that much room and leaves the device's byte 0 first.
inline constexpr std::size_t hid_buffer_length = report_length + 1;

using report_bytes = std::array<std::uint8_t, report_length>;  // one report as the program sends it
using answer_bytes = std::array<std::uint8_t, hid_buffer_length>;  // one answer buffer

// Sends 64 bytes as a 65-byte output report (report id 0). True as soon as one write succeeds;
// after the profile's attempts prints "Unable to write()\n" and "Error: %ls\n", gives false.
bool write_report(std::span<const std::uint8_t, report_length> report, hid_device* device);

// Zeroes `answer`, reads one input report (waiting at most read_bound_ms; reaching the bound
// counts as 0 bytes), prints "waiting...\n" for 0 bytes and "Unable to read()\n" for a failure.
// Gives the count; after a failure `answer` is all zero.
int read_report(hid_device* device, std::span<std::uint8_t, hid_buffer_length> answer);

// Like read_report but prints nothing: the plain read of "Red", "Rbt" and "Wrd".
int read_answer(hid_device* device, std::span<std::uint8_t, hid_buffer_length> answer);

// HIDAPI's text for the last failure on `device` (null: the last open or enumeration), in the
// locale's form, for diagnostics; never empty.
std::string hid_error_text(hid_device* device);

// Throws away queued input: 100 non-blocking reads, then back to blocking reads.
void drain_input(hid_device* device);

// The device takes reports with no flow control: each one it is sent is followed by this pause,
// which is all the pacing it gets and the time it takes to answer.
inline constexpr std::chrono::milliseconds report_pause{5};

// Sleeps for at least `duration`. A sleep the system ends before its time (Windows may end one
// up to a tick of its timer early) is continued until the whole time has passed: a pause that
// comes short would send the device its next report before it is ready.
void pause_for(std::chrono::steady_clock::duration duration);

// How one request and its answer go. Every command that reads an answer names its own policy,
// so what it does differently from the others is one line.
struct exchange_policy {
    bool pause_before_read = true;         // the report_pause between the write and the read
    bool drain_before_read = false;        // drain_input first: replies still queued are stale
    bool read_after_failed_write = false;  // read all the same when the write failed for good
    // "waiting...\n" for no answer and "Unable to read()\n" for a failed read, as answer lines
    // (read_report); else the read says nothing (read_answer).
    bool say_read_outcome = true;
    int attempts = 1;         // request-and-read rounds while the read fails
    int pause_before_ms = 0;  // before each round
};

// A request that is answered at once: what "Dow", "Upl" and the raw message do.
inline constexpr exchange_policy request_and_answer{};

// The outcome of an exchange: whether the last write went out, and the last read's count (none
// when nothing was read).
struct exchange_result {
    bool written = false;
    std::optional<int> count;
};

// Sends `report` and reads its answer into `answer` as `policy` says; a round is tried again
// only when its read failed (count < 0), up to policy.attempts rounds.
exchange_result exchange(std::span<const std::uint8_t, report_length> report, hid_device* device,
                         std::span<std::uint8_t, hid_buffer_length> answer,
                         const exchange_policy& policy = request_and_answer);

// ---- flash.cpp: erase and programming ---------------------------------------------------------
// Largest program frame payload: the command byte and ten records of up to 31 bytes.
inline constexpr std::size_t max_program_payload = 311;

// "Ers": sends the erase frame in one report, prints "Ers|Flash Erased\n". write_failed when
// the report could not be written for good.
command_outcome erase_flash(hid_device* device);

// "Upg": erases, then sends the file's record lines ten to a frame; "Upg|Flash Programmed\n".
// Reads the file once. write_failed when a report (the erase's included) could not be written
// for good; with --progress each such report gives a "write-failed" line.
command_outcome program_flash(const char* path, hid_device* device);

// ---- verify.cpp ------------------------------------------------------------------------------
// Bytes below the end of the covered range that the CRC request leaves out.
inline constexpr std::uint32_t uncompared_tail = 10000;

// The range whose CRC is compared: start = lowest rounded down to 4, end = highest plus its
// remainder mod 4, length = end - start - 10000. None when that would be negative.
struct crc_range {
    std::uint32_t start = 0;
    std::uint32_t length = 0;
};
std::optional<crc_range> crc_range_of(covered_range covered);

// The CRC request payload: 0x04, start and length (least significant byte first), image CRC
// (low byte first).
inline constexpr std::size_t crc_request_bytes = 11;
std::array<std::uint8_t, crc_request_bytes> build_crc_request(crc_range range,
                                                              std::uint16_t image_crc);

// The fields of a CRC request payload as build_crc_request lays them out; none when `payload` is
// not 11 bytes beginning with the CRC command.
struct crc_request_fields {
    crc_range range;
    std::uint16_t image_crc = 0;
};
std::optional<crc_request_fields> decode_crc_request(std::span<const std::uint8_t> payload);

// The device's CRC from its reply report: decoded bytes 1 and 2, low byte first.
std::uint16_t decode_crc_reply(std::span<const std::uint8_t, hid_buffer_length> answer);

// "Vrf": lays the file into flash_image, asks the device for the CRC of the covered range and
// prints "Vrf|CRC Successful\n" or "Vrf|CRC Failed\n".
command_outcome verify_flash(const char* path, hid_device* device);
