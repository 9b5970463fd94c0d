// The clock sign-in and sessions go by: the steady clock, shifted for tests. Tests of the parts
// give their own function; a test of the whole station sets FLASHLINK_STATION_CLOCK_SHIFT_FILE to
// a file holding a number of seconds, read at each call and added to the time, and writes a
// larger number to move the station's clock on.
#pragma once
#include <chrono>
#include <functional>

using auth_time = std::chrono::steady_clock::time_point;
using auth_clock = std::function<auth_time()>;

inline constexpr const char* clock_shift_variable = "FLASHLINK_STATION_CLOCK_SHIFT_FILE";

// The steady clock, shifted as the variable's file says when the variable is set (a file that
// can't be read, or holds no whole number of seconds, shifts it by nothing).
auth_clock station_auth_clock();
