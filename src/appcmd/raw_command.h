// The raw pass-through of a seven-character line (raw_command.cpp).
#pragma once
#include <hidapi.h>

#include "app_report.h"
#include "base.h"

// The report of the raw pass-through: kind 0x01, tail tag 0x00, one message whose command bytes
// are the line's characters 1 to 3 and whose data bytes are its characters 4 to 7.
app_report build_raw_report(const char* line);

// Sends a seven-character line as one application message and prints the answer as text.
// link_lost when the write failed for good.
command_outcome send_raw_command(const char* line, hid_device* device);
