// "Dow": downloading a file to the device (download.cpp).
#pragma once
#include <hidapi.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "app_report.h"
#include "base.h"

inline constexpr std::uint8_t dow_block_kind = 0x05;
inline constexpr std::size_t dow_record_bytes = 7;
inline constexpr std::size_t dow_block_bytes = 4 * dow_record_bytes;

// The report of one download block: kind 0x05, tail tag 0x33, four messages, record i being
// bytes 7i..7i+6 of `block` (command bytes 0..2, data bytes 3..6).
app_report build_dow_block(std::span<const std::uint8_t, dow_block_bytes> block);

// "Dow": sends the file in acknowledged blocks of four 7-byte records. link_lost when a block
// could not be sent or too many answers in a row were wrong.
command_outcome cmd_dow(const char* path, hid_device* device);
