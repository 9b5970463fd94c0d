#include "retry_schedule.h"

#include <algorithm>

std::chrono::milliseconds retry_pause(const retry_schedule& schedule, int failed,
                                      std::chrono::milliseconds asked) {
    std::chrono::milliseconds pause = schedule.first;
    // Doubling stops at the cap, so that no count of attempts overflows.
    for (int i = 1; i < failed && pause < schedule.cap; ++i)
        pause *= 2;
    return std::min(std::max(pause, asked), schedule.cap);
}
