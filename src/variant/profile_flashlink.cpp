// Build profile of flashlink: all three product ids, patient writes, four "Red" attempts.
#include <array>

#include "profile.h"

namespace {
constexpr std::array<std::uint16_t, 3> product_ids{0xF373, 0xF374, 0xF375};
}

const char* const program_name = "flashlink";
const std::span<const std::uint16_t> accepted_product_ids{product_ids};
const int write_attempts = 10;
const int write_retry_pause_ms = 120;
const int red_attempts = 4;
const int red_pause_ms = 100;
