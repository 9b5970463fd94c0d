// The device listing: which Brantix devices of the deliverable's profile are attached, each as
// plain data. --list prints it, discovery searches it, and another program may call it.
#pragma once
#include <hidapi.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// One attached device as the enumeration shows it, before anything is opened.
struct listed_device {
    std::string path;                    // HIDAPI's path, to open the device by
    std::uint16_t product_id = 0;        // one of the profile's accepted product ids
    std::string serial;                  // the USB serial number; "" when there is none
    std::string port;                    // the USB port ("1-4.2"); "" when it can't be told
    bool bootloader = false;             // the product string says "BL": the bootloader runs
    bool product_given = false;          // the device gave a product string at all
    std::optional<std::string> product;  // that string in the locale's form; none when it has
                                         // a character the locale cannot show, or none was given
};

// Which devices to consider: a device must match every selector given; none given selects all.
struct device_selectors {
    std::optional<std::string> serial{};  // the USB serial number
    std::optional<std::string> port{};    // the USB port, as the kernel names it
    std::optional<std::string> path{};    // HIDAPI's path
};

// One enumeration (recorded in the session trace): the Brantix devices of the profile that match
// every selector, in enumeration order. Calls into HIDAPI: one thread at a time.
std::vector<listed_device> list_devices(const device_selectors& selectors);

// Opens the device at `path` (HIDAPI's path) with HIDAPI; null when it can't. `not_hid` tells a
// node that opened but did not answer as a HID device, as one coming up or going away does
// (HIDAPI then keeps no reason of its own). One thread at a time, as every HIDAPI call.
hid_device* open_device(const char* path, bool& not_hid);

// The USB port location of the hidraw device at `path` ("1-4.2"), from the node's place in sysfs;
// "" when it can't be told (and always on Windows).
std::string usb_port_of(const char* path);

// Single-byte form of a product string as the mode is read from it: at most 32 characters, those
// below 0x80 as they are, every other one as '?'. `wide` may be null (read as empty). Gives the
// number of bytes stored; `out` is not terminated.
std::size_t narrow_product_string(const wchar_t* wide, std::span<char, 32> out);

// True when the narrowed product string holds "BL" (case-sensitive) within its 32 bytes.
bool product_says_bootloader(const wchar_t* wide);
