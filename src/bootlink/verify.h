// Verification: the CRC request and its answer (verify.cpp).
#pragma once
#include <hidapi.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base.h"
#include "hex.h"
#include "transport.h"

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
