// Build profile of flashlink_legacy: the earlier program knew only two product ids, wrote once
// and asked "Red" once, without pauses.
#include <array>

#include "profile.h"

namespace {
constexpr std::array<std::uint16_t, 2> product_ids{0xF373, 0xF374};
}

const char* const program_name = "flashlink_legacy";
const std::span<const std::uint16_t> accepted_product_ids{product_ids};
const int write_attempts = 1;
const int write_retry_pause_ms = 0;
const int red_attempts = 1;
const int red_pause_ms = 0;
