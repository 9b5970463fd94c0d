// --list (list_output.cpp).
#pragma once
#include <string>

#include "devices.h"

// The header of --list and its columns, tab-separated.
inline constexpr const char* device_list_header = "path\tproduct_id\tserial\tport\tmode\tproduct";

// One device as --list prints it (no newline): HIDAPI path, product id as 0xF373, serial number,
// USB port, "bootloader" or "main" from the enumerated product string, product string; a field
// with nothing to show is "-".
std::string device_line(const listed_device& device);

// --list: prints the header and one line per listed device that matches `selectors`, in
// enumeration order.
void print_device_list(const device_selectors& selectors);
