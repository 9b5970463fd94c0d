// Guessing passwords is slowed per name: after five failed sign-ins of one name within a minute,
// every sign-in of that name is refused for a minute, the right password included.
#pragma once
#include <chrono>
#include <deque>
#include <map>
#include <string>

#include "auth_clock.h"

inline constexpr int lockout_failures = 5;
inline constexpr auto lockout_window = std::chrono::minutes(1);
inline constexpr auto lockout_time = std::chrono::minutes(1);

// Not thread-safe: its owner holds the lock.
class sign_in_lockout {
public:
    // Whether sign-ins of `name` are refused at `now`.
    bool locked(const std::string& name, auth_time now);
    // A failed sign-in of `name` at `now`; the fifth within the window locks the name.
    void failed(const std::string& name, auth_time now);
    // A sign-in that succeeded: the name's failures are forgotten.
    void succeeded(const std::string& name);

private:
    struct name_state {
        std::deque<auth_time> failures;  // within the window, oldest first
        auth_time locked_until{};
    };
    // Drops failures older than the window and names with nothing left: the map holds only the
    // names tried in the last minutes, whatever names requests bring.
    void forget_old(auth_time now);

    std::map<std::string, name_state> names_;
};
