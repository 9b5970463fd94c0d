// The station's commands besides running it: `flashlink_station hash-password` and
// `flashlink_station verify-audit ...`, chosen by the first argument.
#pragma once
#include <filesystem>
#include <optional>

// The command's exit status when argv[1] names one of them, else none (the station runs).
// `default_data` is the data folder verify-audit reads when no --data is given.
std::optional<int> run_station_command(int argc, char** argv,
                                       const std::filesystem::path& default_data);
