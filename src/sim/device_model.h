// The simulated Brantix device: identity, flash, frame decoding and answers in both firmware
// modes. Pure byte logic: it knows nothing of HIDAPI or of how reports reach it, so it serves the
// umockdev adapter and its own tests alike. Its crc16 is its own, kept apart from the product's
// so that the two check each other.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The device's USB identity; its vendor id is brantix_vendor_id (profile.h).
inline constexpr std::uint16_t sim_default_product_id = 0xF373;
inline constexpr char sim_manufacturer[] = "Brantix";

// Vendor page, one 64-byte input and one 64-byte output report, no report ids.
inline constexpr auto sim_report_descriptor = std::to_array<std::uint8_t>({
    0x06, 0x00, 0xFF,  // usage page (vendor 0xFF00)
    0x09, 0x01,        // usage 1
    0xA1, 0x01,        // collection (application)
    0x15, 0x00,        //   logical minimum 0
    0x26, 0xFF, 0x00,  //   logical maximum 255
    0x75, 0x08,        //   report size 8
    0x95, 0x40,        //   report count 64
    0x09, 0x01,        //   usage 1
    0x81, 0x02,        //   input (data, variable, absolute)
    0x95, 0x40,        //   report count 64
    0x09, 0x01,        //   usage 1
    0x91, 0x02,        //   output (data, variable, absolute)
    0xC0,              // end collection
});

inline constexpr std::uint32_t sim_flash_base = 0x9D000000;
inline constexpr std::size_t sim_flash_size = 1024 * 1024;

using sim_report = std::array<std::uint8_t, 64>;

// The answer texts, for tests to compare with what the program prints.
inline constexpr char sim_boot_version[] = "BL v1.04";  // "Red" answer bytes 3..10, bootloader
inline constexpr char sim_main_version[] = "FW v2.31";  // "Red" answer bytes 3..10, main (default)
inline constexpr char sim_reboot_text[] = "Rebooting";  // "Rbt" answer bytes 2..10
// The most a main firmware's version text holds: "Red" answer bytes 3..10.
inline constexpr std::size_t sim_app_version_size = 8;

// How long a unit is off the bus when "Rbt" restarts its bootloader; off: it never restarts.
inline constexpr std::chrono::milliseconds sim_default_reboot_delay{300};
inline constexpr std::chrono::milliseconds sim_reboot_off{-1};

enum class sim_mode { bootloader, main };

// One answer the device sends, after `delay` (the time the firmware takes to produce it).
struct sim_answer {
    sim_report bytes{};
    std::chrono::milliseconds delay{0};
};

// What the device last received in a CRC request (command 0x04).
struct sim_crc_request {
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    std::uint16_t host_crc = 0;    // the CRC the program computed over its image
    std::uint16_t device_crc = 0;  // the CRC the device computed over its flash
};

struct device_model {
    std::uint16_t product_id = sim_default_product_id;
    sim_mode mode = sim_mode::bootloader;
    std::string product_override;  // when not empty, the product string instead of the default
    std::string serial = "SIM0001";

    // The application the unit holds: its main firmware's "Red" text, and whether the bootloader
    // finds it valid and starts it after "Rbt" (without one, the bootloader starts again).
    std::string app_version = sim_main_version;
    bool app_valid = true;
    // "Rbt" taken by the bootloader restarts the unit: it leaves the bus once its answer is out
    // and comes back this long after. sim_reboot_off (any negative): it answers and stays.
    std::chrono::milliseconds reboot_delay = sim_default_reboot_delay;
    // Set by such an "Rbt": the mode the unit comes back in, until model_take_restart takes it.
    std::optional<sim_mode> restart_into;

    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(sim_flash_size, 0xFF);
    // The bootloader takes the CRC request's answer this long to compute; the program drains
    // stale input right after sending the request and only then reads.
    std::chrono::milliseconds crc_reply_delay{50};

    // Bootloader frame being collected across reports.
    bool frame_open = false;
    bool frame_escape = false;
    std::vector<std::uint8_t> frame_bytes;
    // Intel HEX address bases; they last from one program frame to the next until an erase.
    std::uint32_t segment_base = 0;
    std::uint32_t linear_base = 0;

    // What the device saw, for tests to check.
    int erase_count = 0;
    int program_frames = 0;
    int bad_frames = 0;                    // frames whose crc16 did not match
    int bad_records = 0;                   // HEX records cut short or with a wrong checksum
    int bad_messages = 0;                  // application messages with a wrong frame or crc16
    std::vector<std::uint8_t> downloaded;  // every download block received, 28 bytes each
    std::vector<std::uint16_t> upload_selectors;  // every upload request, in order
    std::vector<int> rco_values;                  // every "RCo" value received
    std::vector<sim_crc_request> crc_requests;
    std::vector<std::array<std::uint8_t, 8>> wrd_arguments;
    int restarts = 0;  // "Rbt" requests that restarted the bootloader
};

// CRC-16/XMODEM, bit by bit (a different method from the program's table on purpose).
std::uint16_t sim_crc16(std::span<const std::uint8_t> bytes);

// boot_frame of `payload`: SOH, payload and crc16 low byte first, each 0x01/0x04/0x10 after a
// DLE, EOT.
std::vector<std::uint8_t> sim_encode_frame(std::span<const std::uint8_t> payload);

// Reverse of sim_encode_frame over bytes that start after the SOH: gives the stuffed-free bytes
// up to the first unescaped EOT (or the end of `bytes`).
std::vector<std::uint8_t> sim_decode_frame(std::span<const std::uint8_t> bytes);

// "Brantix BL" in bootloader mode, "Brantix Device" in main mode, unless overridden.
std::string model_product_string(const device_model& model);

// Puts the device into `mode` as after a reboot: the frame collector and a restart still to come
// are cleared; flash, application and records stay.
void model_set_mode(device_model& model, sim_mode mode);

// The restart the last "Rbt" asked for, if any, which is then no longer due.
std::optional<sim_mode> model_take_restart(device_model& model);

// The device takes one 64-byte report and gives its answers (none, or one).
std::vector<sim_answer> model_receive(device_model& model,
                                      std::span<const std::uint8_t, 64> report);

// The 7 bytes the device answers to an upload request for `selector`: high byte, low byte and
// five bytes derived from both.
std::array<std::uint8_t, 7> model_upload_record(std::uint16_t selector);

// crc16 of the flash from `start` for `length` bytes, cut to the flash window at both ends.
std::uint16_t model_flash_crc(const device_model& model, std::uint32_t start, std::uint32_t length);
