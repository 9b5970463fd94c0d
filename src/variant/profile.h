// The build profile: what tells flashlink from flashlink_legacy. Each deliverable links exactly
// one unit that defines these values (profile_flashlink.cpp or profile_flashlink_legacy.cpp).
#pragma once
#include <algorithm>
#include <cstdint>
#include <span>

// Vendor id of every Brantix device.
inline constexpr std::uint16_t brantix_vendor_id = 0x04D8;

// The deliverable's own name, as it introduces itself in messages on standard error.
extern const char* const program_name;

// Product ids that discovery accepts with brantix_vendor_id.
extern const std::span<const std::uint16_t> accepted_product_ids;

// True for a device of brantix_vendor_id with one of the accepted product ids.
inline bool is_accepted_device(std::uint16_t vendor_id, std::uint16_t product_id) {
    return vendor_id == brantix_vendor_id &&
           std::ranges::find(accepted_product_ids, product_id) != accepted_product_ids.end();
}

// hid_write calls that write_report makes before it gives up, and the pause after each failed one.
extern const int write_attempts;
extern const int write_retry_pause_ms;

// Request-and-read attempts of "Red", and the pause before each of them.
extern const int red_attempts;
extern const int red_pause_ms;
