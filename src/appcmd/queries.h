// The queries "Red", "Rbt", "Wrd" and "RCo" (queries.cpp).
#pragma once
#include <hidapi.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "app_report.h"
#include "base.h"

// "RCo" request for `value`: kind 0x01, tail tag 0xD4, message 0x63 0x20 0x01 with data v 0 0 0.
app_report build_rco_request(int value);

// "Rbt" request: the boot frame of the payload 0x08, zero-padded to 64 bytes.
app_report build_rbt_request();

// "Red" request: the boot frame of the payload 0x01 for a bootloader, else the application
// report with message 0x63 0x20 0x02 and data 0x03 0 0 0.
app_report build_red_request(bool bootloader);

// "Wrd" payload for send_frame: 0x07, the eight argument bytes, the low byte of crc16 over those
// nine bytes.
inline constexpr std::size_t wrd_payload_bytes = 10;
inline constexpr std::size_t wrd_argument_bytes = 8;
std::array<std::uint8_t, wrd_payload_bytes> build_wrd_payload(
    std::span<const std::uint8_t, wrd_argument_bytes> argument);

// The queries: each sends its request and prints its answer line.
command_outcome cmd_rco(int value, hid_device* device);
command_outcome cmd_rbt(hid_device* device);
// `bootloader`: the device's firmware is the bootloader, whose request is a boot frame.
command_outcome cmd_red(bool bootloader, hid_device* device);
command_outcome cmd_wrd(std::span<const std::uint8_t, wrd_argument_bytes> argument,
                        hid_device* device);
