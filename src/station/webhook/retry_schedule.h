// How long a delivery that failed waits before its next attempt: a pause that doubles with each
// failed attempt, up to a cap, so that a receiver that is down for hours is not hammered and one
// back after a moment hears again soon.
#pragma once
#include <chrono>

struct retry_schedule {
    std::chrono::milliseconds first{1000};      // after the first failed attempt
    std::chrono::milliseconds cap{5 * 60'000};  // the longest pause
};

// The pause after `failed` failed attempts in a row (1 for the first): first, 2 x first, 4 x
// first, ... never above cap; `asked` (a receiver's Retry-After, zero for none) lengthens it, still
// within cap.
std::chrono::milliseconds retry_pause(const retry_schedule& schedule, int failed,
                                      std::chrono::milliseconds asked = {});
