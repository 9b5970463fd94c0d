// "Upl": uploading the device's records into a file (upload.cpp).
#pragma once
#include <hidapi.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "app_report.h"
#include "base.h"

inline constexpr std::uint8_t upl_tail_tag = 0x31;
inline constexpr std::uint8_t upl_command_byte = 0x3D;  // '=', then the selector's two bytes
// The request for one selector: kind 0x01, tail tag 0x31, message 0x3D, selector high byte,
// low byte, four zero data bytes.
app_report build_upl_request(std::uint16_t selector);

// The 125 selectors in the order they are asked for: high byte 0x11..0x15 outer, low byte
// 0x01..0x19 inner, both ascending.
inline constexpr std::size_t upl_request_count = 125;
std::array<std::uint16_t, upl_request_count> upl_selectors();

// False for the selectors whose answers are read and dropped (0x1110 to 0x1119).
bool upl_answer_kept(std::uint16_t selector);

// "Upl": 125 requests, 115 answers of 7 bytes into the file, "Upl|OK\n". link_lost when a request
// could not be sent (the records so far stay in the file).
command_outcome cmd_upl(const char* path, hid_device* device);
