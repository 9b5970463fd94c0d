// The attached units and their runs: the one place a unit's state changes. The watcher hands it
// each listing; it starts a run (a thread driving one flashlink) for a unit as auto mode or a
// request asks, records the run's row when it starts and completes it when it ends, and tells
// the event hub of every change.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices.h"
#include "events.h"
#include "job.h"
#include "order_files.h"
#include "order_store.h"
#include "record.h"

struct units_settings {
    std::string station;
    std::string flashlink;
    std::filesystem::path traces;  // DATA/traces
    bool keep_traces = false;
    std::chrono::milliseconds step_timeout{600000};
    // How long a unit under an order has to come back in main mode after "Rbt".
    std::chrono::milliseconds come_back{30000};
    std::function<void(const std::string& line)> say;  // a line for the station's stderr
};

// A unit's state, each with its one text (as the API gives it).
enum class unit_state { idle, running, passed, failed, stopped };
inline constexpr std::array<std::pair<unit_state, std::string_view>, 5> unit_state_texts{{
    {unit_state::idle, "idle"},
    {unit_state::running, "running"},
    {unit_state::passed, "passed"},
    {unit_state::failed, "failed"},
    {unit_state::stopped, "stopped"},
}};
constexpr std::string_view text_of(unit_state state) {
    for (const auto& [value, text] : unit_state_texts)
        if (value == state) return text;
    return {};
}
// The state a run's end leaves (running for a result that is no end).
constexpr unit_state state_after(run_result result) {
    switch (result) {
        case run_result::passed:
            return unit_state::passed;
        case run_result::failed:
            return unit_state::failed;
        case run_result::stopped:
            return unit_state::stopped;
        default:
            return unit_state::running;
    }
}

// What a request to program gave: the ports whose runs started, and those left alone.
struct program_result {
    std::vector<std::string> started;
    std::vector<std::string> skipped;  // running already, not attached, or not in bootloader mode
};

// Where a work order's files and state are: both or neither.
struct units_orders {
    order_store* store = nullptr;
    order_files* files = nullptr;
};

class units {
public:
    units(units_settings settings, record_store& record, firmware_store& firmware,
          event_hub& events, units_orders orders = {});
    ~units();
    units(const units&) = delete;
    units& operator=(const units&) = delete;

    // The watcher's listing: units that came, went or changed; auto mode's runs start here.
    void on_listing(const std::vector<listed_device>& devices);
    nlohmann::json units_json();
    // `by`: who switched it, named as the operator of the runs it starts.
    void set_auto(bool on, const std::string& by = "");
    bool auto_mode() const { return auto_.load(); }
    // Runs the units at `ports` (every attached bootloader unit when none are given).
    // `again`: a unit that already passed under the active order is run all the same.
    // `by`: who asked, named as the runs' operator.
    program_result program(const std::optional<std::vector<std::string>>& ports, bool again = false,
                           const std::string& by = "");
    // The active order, with its counts; none without one.
    std::optional<work_order> active_order();
    // Tells the page of an order's change (its counts included).
    void order_changed(const work_order& order);
    // A new active order (or none): the units' "already done" marks are the old order's.
    void order_switched();
    // Stops every run at its next safe point and waits for their rows to be written.
    void stop_all();

private:
    struct run_task;
    struct unit {
        listed_device device;
        bool attached = true;
        unit_state state = unit_state::idle;
        std::string step;
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        std::string reason;
        std::string run;          // the record id of the current or last run
        std::string app_version;  // what a run under an order saw come up
        std::string order;        // the order the last run was under ("" for none)
        std::string job;          // the firmware the last run programmed
        // The active order's number when the guard left the unit alone (it passed before).
        std::string already_done;
        bool guard_checked = false;  // auto mode asked the guard about this unit already
        bool order_reason = false;   // `reason` is the active order's, not the job's
        std::shared_ptr<run_task> task;
    };

    class change_scope;
    nlohmann::json unit_json(const unit& one) const;
    // Publishes the unit's state once the units' lock is let go (lock held, in a change_scope).
    void changed(const unit& one);
    // Lock held; `by` is the run's operator.
    bool start_run(const std::string& key, unit& one, bool again, const std::string& by);
    void run(std::shared_ptr<run_task> task, run_row row, std::string firmware_file,
             bool has_header, std::optional<work_order> order);
    // Joins each run's thread as it ends, woken by the run's end.
    void reap();

    units_settings settings_;
    record_store& record_;
    firmware_store& firmware_;
    event_hub& events_;
    units_orders orders_;
    std::atomic<bool> auto_{false};
    std::string auto_by_;  // who switched auto mode on (under mutex_)
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::map<std::string, unit> units_;  // by port
    std::vector<std::shared_ptr<run_task>> tasks_;
    // Units passed under an order by this station since it started ("order serial product"):
    // the guard holds for them even while the record can't be read.
    std::set<std::string> passed_here_;
    // Events made under the lock, published in order after it is let go (publish_mutex_ keeps
    // the order between threads).
    std::vector<std::pair<std::string, nlohmann::json>> unpublished_;
    std::mutex publish_mutex_;
    std::condition_variable run_ended_;
    bool closing_ = false;
    std::thread reaper_;  // last: it starts once the rest is made
};

// A new run id: 128 random bits as 32 lower-case hex digits; fails when the system gives no
// random bytes.
result<std::string> new_run_id();
// True for a text new_run_id could have made.
bool is_run_id(std::string_view text);
