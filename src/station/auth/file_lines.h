// The station's own configuration files read a line at a time: blank lines and everything from
// '#' on are skipped, the rest split into words at spaces and tabs.
#pragma once
#include <functional>
#include <string>
#include <vector>

// Calls `line` with each line's words and its number (1-based), until it returns false. False
// with `error` when the file can't be read, or when `line` returned false (its own `error`).
bool read_config_lines(
    const std::string& path, const std::string& what, std::string& error,
    const std::function<bool(const std::vector<std::string>& words, std::size_t number)>& line);
