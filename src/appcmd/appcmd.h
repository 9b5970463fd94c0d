// Application-mode commands: the application report format and the commands that use it.
#pragma once
#include <hidapi.h>

#include <array>
#include <cstdint>
#include <span>

// ---- app_report.cpp: encoder and decoder side by side ---------------------------------------
using app_message = std::array<std::uint8_t, 11>;
using app_report = std::array<std::uint8_t, 64>;

// SOH, the three command bytes, the four data bytes, crc16 of the data high byte first, EOT.
app_message build_app_message(std::span<const std::uint8_t, 3> command,
                              std::span<const std::uint8_t, 4> data);

// 0x61, kind, the messages from byte 2 on (11 bytes each, at most four), zero filler,
// tail tag at byte 62, 0xD4 at byte 63.
app_report build_app_report(std::uint8_t kind, std::uint8_t tail_tag,
                            std::span<const app_message> messages);

// ---- download.cpp ----------------------------------------------------------------------------
// "Dow": sends the file in acknowledged blocks of four 7-byte records. False only when the
// download ended the link (link_state is then LINK_RESET).
bool cmd_dow(const char* path, hid_device* device);

// ---- upload.cpp ------------------------------------------------------------------------------
// "Upl": 125 requests, 115 answers of 7 bytes into the file, "Upl|OK\n". False when the file
// could not be created or a write ended the upload (then link_state is LINK_RESET).
bool cmd_upl(const char* path, hid_device* device);

// ---- queries.cpp -----------------------------------------------------------------------------
bool cmd_rco(int value, hid_device* device);  // gives write_report's result
void cmd_rbt(hid_device* device);
void cmd_red(hid_device* device);
void cmd_wrd(std::span<const std::uint8_t, 8> argument, hid_device* device);
