// The data folder's lock: one station at a time on one folder. A flock on DATA/station.lock,
// which holds the pid of the station that has it, taken for the station's life; the kernel
// lets it go when the process ends, however it ends.
#pragma once
#include <filesystem>
#include <string>

#include "result.h"
#include "runs.h"

inline constexpr std::string_view data_lock_file = "station.lock";

// Takes the lock of `folder` (which exists) and writes this process's pid into it. Fails, with
// the reason for a person, when another process holds it or the file can't be made.
result<owned_fd> lock_data_folder(const std::filesystem::path& folder);
