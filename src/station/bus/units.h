// The attached units and their runs: the one place a unit's state changes. The watcher hands it
// each listing; it starts a run (a thread driving one flashlink) for a unit as auto mode or a
// request asks, records the run's row when it starts and completes it when it ends, and tells
// the event hub of every change.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices.h"
#include "events.h"
#include "job.h"
#include "record.h"

struct units_settings {
    std::string station;
    std::string flashlink;
    std::filesystem::path traces;  // DATA/traces
    bool keep_traces = false;
    std::chrono::milliseconds step_timeout{600000};
    std::function<void(const std::string& line)> say;  // a line for the station's stderr
};

// What a request to program gave: the ports whose runs started, and those left alone.
struct program_result {
    std::vector<std::string> started;
    std::vector<std::string> skipped;  // running already, not attached, or not in bootloader mode
};

class units {
public:
    units(units_settings settings, record_store& record, firmware_store& firmware,
          event_hub& events);
    ~units();
    units(const units&) = delete;
    units& operator=(const units&) = delete;

    // The watcher's listing: units that came, went or changed; auto mode's runs start here.
    void on_listing(const std::vector<listed_device>& devices);
    nlohmann::json units_json();
    void set_auto(bool on);
    bool auto_mode() const { return auto_.load(); }
    // Runs the units at `ports` (every attached bootloader unit when none are given).
    program_result program(const std::optional<std::vector<std::string>>& ports);
    // Stops every run at its next safe point and waits for their rows to be written.
    void stop_all();

private:
    struct run_task;
    struct unit {
        listed_device device;
        bool attached = true;
        std::string state = "idle";  // idle, running, passed, failed, stopped
        std::string step;
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        std::string reason;
        std::string run;  // the record id of the current or last run
        std::shared_ptr<run_task> task;
    };

    nlohmann::json unit_json(const unit& one) const;
    void changed(const unit& one);  // publishes the unit's state (lock held)
    bool start_run(unit& one);      // lock held
    void run(std::shared_ptr<run_task> task, run_row row, std::string firmware_file,
             bool has_header);
    void reap_finished();  // lock held

    units_settings settings_;
    record_store& record_;
    firmware_store& firmware_;
    event_hub& events_;
    std::atomic<bool> auto_{false};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::map<std::string, unit> units_;  // by port
    std::vector<std::shared_ptr<run_task>> tasks_;
};

// A new run id: 128 random bits as 32 lower-case hex digits.
std::string new_run_id();
// True for a text new_run_id could have made.
bool is_run_id(std::string_view text);
