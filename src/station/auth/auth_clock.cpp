/*
 * Looks the environment up once, when the clock is made, and returns a function that keeps its own
 * copy of the path, so later changes to the variable have no effect on it.
 */
#include "auth_clock.h"

#include <cstdlib>
#include <fstream>
#include <string>

auth_clock station_auth_clock() {
    const char* variable = std::getenv(clock_shift_variable);
    if (variable == nullptr || *variable == '\0')
        return [] { return std::chrono::steady_clock::now(); };
    return [file = std::string(variable)] {
        long long seconds = 0;
        std::ifstream in(file);
        if (!(in >> seconds)) seconds = 0;
        return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    };
}
