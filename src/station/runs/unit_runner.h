// One run on one unit: a flashlink child for the unit's port, driven through its console as a
// front end drives it ("Rdf" when the file has a header, "Upg", "Vrf", "Red", "666"), with its
// --progress lines and its diagnostics read on the way. Under a work order the run goes on past
// programming: "Rbt", then a second child that follows the unit into its main firmware on the
// same port ("Red" checked against the version the order expects, "Dow", "Upl", "666"). A small
// state machine on one thread.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "record.h"

// The step that `answer` (a line, or Red's tagged answer) shows passed; "" for any other ("Red":
// any answer behind its tag but the failed one).
std::string_view step_passed_by(std::string_view answer);

namespace run_phase {
inline constexpr int programming = 0;
inline constexpr int rebooting = 1;
inline constexpr int main_firmware = 2;
}  // namespace run_phase

// What a run under a work order does after "Vrf".
struct after_programming {
    bool on = false;
    std::string expect_version;  // "" takes any version
    std::string work_dir;        // the main-mode child's working folder (the data folder)
    std::string data_file;       // "Dow"'s file, relative to work_dir, one word; "" for none
    std::string readback_file;   // "Upl"'s file, relative to work_dir, one word; "" for none
    std::string trace_path;      // the main-mode child's session trace
    // How long the unit has to come back in main mode after "Rbt".
    std::chrono::milliseconds come_back{30000};
};

struct run_plan {
    std::string flashlink;      // the back end's path
    std::string selector;       // "--port" (or "--path" where the port can't be told)
    std::string unit;           // the unit's port (or path)
    std::string firmware_dir;   // the child's working folder
    std::string firmware_file;  // the file's name there: one word, no space
    bool has_header = false;
    std::string trace_path;
    std::chrono::milliseconds step_timeout{600000};
    after_programming after;
};

// What the run saw, told as it happens (on the run's thread).
struct run_observer {
    const std::atomic<bool>& station_stopping;  // stop at the next safe point
    const std::atomic<bool>& unplugged;         // the watcher saw the unit leave
    // Where a run under an order is (run_phase): while the unit restarts after "Rbt" its leaving
    // the bus is no unplug, and from "Rbt" on a new node of the same serial is the same unit.
    std::atomic<int>* phase = nullptr;
    std::function<void(const std::string& step)> on_step;
    std::function<void(const std::string& step, std::uint64_t done, std::uint64_t total)>
        on_progress;
    // A line for a person on the station's standard error.
    std::function<void(const std::string& line)> say;
};

struct run_summary {
    run_result result = run_result::failed;  // passed, failed or stopped
    std::string step;                        // the step that failed or was cut short
    std::string reason;
    std::string version;      // what the unit answered to "Red" in bootloader mode
    std::string app_version;  // what it answered in its main firmware (a run under an order)
    bool read_back = false;   // "Upl" wrote after.readback_file
};

// A "Red" answer as the record keeps it: up to its first zero byte, trailing spaces dropped.
std::string version_text(std::string_view answer);

// Runs the steps; returns once the child has ended and been reaped.
run_summary run_unit(const run_plan& plan, const run_observer& observer);
