// The programs the drivers run, and the program started against the simulated device.
#pragma once
#include <string>
#include <vector>

#include "child_process.h"
#include "umockdev_host.h"

// Paths of the built programs (set by the build).
std::string flashlink_path();
// Measures another build of the program instead (to compare before and after a change).
void use_flashlink_path(const std::string& path);
std::string trivial_path();
std::string device_probe_path();

// Starts flashlink with `arguments` against the host's devices.
child_process start_flashlink_on(const sim_host& host, const std::vector<std::string>& arguments,
                                 child_errors errors = child_errors::inherited);

// Starts flashlink with the bootloader letter against the host's first device and waits for
// the first prompt. pid is -1 (and a message went to standard error) when it never came.
child_process connect_flashlink(const sim_host& host);

// Ends the program as a front end does: "666", then its "Closing Device" (up to 10 s), then
// stops it whatever it answered.
void close_flashlink(child_process& program);
