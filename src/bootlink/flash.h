// Erase and programming (flash.cpp).
#pragma once
#include <hidapi.h>

#include <cstddef>

#include "base.h"

// Largest program frame payload: the command byte and ten records of up to 31 bytes.
inline constexpr std::size_t max_program_payload = 311;

// "Ers": sends the erase frame in one report, prints "Ers|Flash Erased\n". write_failed when
// the report could not be written for good.
command_outcome erase_flash(hid_device* device);

// "Upg": erases, then sends the file's record lines ten to a frame; "Upg|Flash Programmed\n".
// Reads the file once. write_failed when a report (the erase's included) could not be written
// for good; with --progress each such report gives a "write-failed" line.
command_outcome program_flash(const char* path, hid_device* device);
