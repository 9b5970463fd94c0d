#include "units.h"

#include <openssl/rand.h>

#include <algorithm>

#include "runs.h"

struct units::run_task {
    std::atomic<bool> unplugged{false};
    std::atomic<bool> finished{false};
    std::thread thread;
};

namespace {
std::string mode_text(const listed_device& device) {
    return device.bootloader ? "bootloader" : "main";
}

std::string key_of(const listed_device& device) {
    return device.port.empty() ? device.path : device.port;
}

nlohmann::json row_json(const run_row& row) {
    // The record's own JSON of a row, so an event and /api/runs give the same object.
    nlohmann::json rows = nlohmann::json::parse(runs_json({row}), nullptr, false);
    return rows.is_array() && !rows.empty() ? rows[0] : nlohmann::json(nullptr);
}
}  // namespace

std::string new_run_id() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
    static constexpr char digits[] = "0123456789abcdef";
    std::string id;
    for (const unsigned char b : bytes) {
        id.push_back(digits[b >> 4]);
        id.push_back(digits[b & 0x0F]);
    }
    return id;
}

bool is_run_id(std::string_view text) {
    return text.size() == 32 &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

units::units(units_settings settings, record_store& record, firmware_store& firmware,
             event_hub& events)
    : settings_(std::move(settings)), record_(record), firmware_(firmware), events_(events) {}

units::~units() {
    stop_all();
}

nlohmann::json units::unit_json(const unit& one) const {
    return {{"port", one.device.port},
            {"serial", one.device.serial},
            {"path", one.device.path},
            {"product_id", one.device.product_id},
            {"mode", mode_text(one.device)},
            {"attached", one.attached},
            {"state", one.state},
            {"step", one.step},
            {"done", one.done},
            {"total", one.total},
            {"reason", one.reason},
            {"run", one.run.empty() ? nlohmann::json(nullptr) : nlohmann::json(one.run)}};
}

void units::changed(const unit& one) {
    events_.publish("unit", unit_json(one));
}

void units::on_listing(const std::vector<listed_device>& devices) {
    const std::lock_guard lock(mutex_);
    reap_finished();
    // Units that left: a unit without a run is forgotten (one that comes back is a new one); a
    // running one learns it is gone, and is forgotten when its run ends.
    for (auto it = units_.begin(); it != units_.end();) {
        const bool present =
            std::any_of(devices.begin(), devices.end(), [&](const listed_device& d) {
                return key_of(d) == it->first && d.serial == it->second.device.serial;
            });
        unit& one = it->second;
        if (present || !one.attached) {
            ++it;
            continue;
        }
        one.attached = false;
        if (one.task) {
            one.task->unplugged = true;
            changed(one);
            ++it;
        } else {
            changed(one);
            it = units_.erase(it);
        }
    }
    for (const listed_device& device : devices) {
        // A run is the record's row of a unit at a port: a node whose port is not known yet is
        // taken once it is.
        if (device.port.empty()) continue;
        const std::string key = key_of(device);
        auto found = units_.find(key);
        if (found == units_.end() || !found->second.attached) {
            if (found != units_.end() && found->second.task) continue;  // its run still ends
            unit fresh;
            fresh.device = device;
            found = units_.insert_or_assign(key, std::move(fresh)).first;
            changed(found->second);
        } else if (found->second.task && found->second.device.path != device.path) {
            // The run's node is gone: its unit left the bus and is back under another node
            // before a look saw the gap. The run ends unplugged; then a new unit is here.
            found->second.attached = false;
            found->second.task->unplugged = true;
            changed(found->second);
            continue;
        } else if (found->second.device.bootloader != device.bootloader ||
                   found->second.device.path != device.path) {
            // The same unit restarted in its other firmware, or under another node.
            found->second.device = device;
            changed(found->second);
        }
        unit& one = found->second;
        // A refusal on an idle tile is the job's: gone once another job is taken.
        if (one.state == "idle" && !one.task && !one.reason.empty() && firmware_.current()) {
            one.reason.clear();
            changed(one);
        }
        if (auto_ && !stopping_ && one.device.bootloader && one.state == "idle" && !one.task)
            start_run(one);
    }
}

nlohmann::json units::units_json() {
    const std::lock_guard lock(mutex_);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [key, one] : units_)
        if (one.attached) list.push_back(unit_json(one));
    return list;
}

void units::set_auto(bool on) {
    auto_ = on;
    events_.publish("auto", {{"on", on}});
}

program_result units::program(const std::optional<std::vector<std::string>>& ports) {
    const std::lock_guard lock(mutex_);
    program_result result;
    std::vector<std::string> wanted;
    if (ports) {
        wanted = *ports;
    } else {
        for (const auto& [key, one] : units_)
            if (one.attached && one.device.bootloader) wanted.push_back(key);
    }
    for (const std::string& port : wanted) {
        const auto found = units_.find(port);
        if (found == units_.end() || !found->second.attached || found->second.task ||
            !found->second.device.bootloader || stopping_ || !start_run(found->second)) {
            result.skipped.push_back(port);
        } else {
            result.started.push_back(port);
        }
    }
    return result;
}

bool units::start_run(unit& one) {
    std::optional<firmware_job> job = firmware_.current();
    std::string refusal;
    if (job && !firmware_.still_runnable(*job, refusal)) job.reset();
    if (!job) {
        // A job that would fail is no job: the tile says why, once.
        if (refusal.empty()) refusal = firmware_.refusal();
        if (!refusal.empty() && one.reason != refusal) {
            one.reason = refusal;
            changed(one);
        }
        return false;
    }
    run_row row;
    row.id = new_run_id();
    row.station = settings_.station;
    row.port = one.device.port;
    row.serial = one.device.serial;
    row.product_id = one.device.product_id;
    row.firmware_name = job->name;
    row.firmware_sha256 = job->sha256;
    row.header = job->header;
    row.started_at = utc_now_iso();
    row.result = std::string(result_running);

    one.state = "running";
    one.step.clear();
    one.reason.clear();
    one.done = one.total = 0;
    one.run = row.id;
    one.task = std::make_shared<run_task>();
    tasks_.push_back(one.task);
    changed(one);
    one.task->thread = std::thread(&units::run, this, one.task, std::move(row),
                                   firmware_store::file_name(job->sha256), job->header.has_value());
    return true;
}

void units::run(std::shared_ptr<run_task> task, run_row row, std::string firmware_file,
                bool has_header) {
    record_.start_run(row);
    events_.publish("run-start", row_json(row));

    std::string key;
    std::string selector = "--port";
    {
        const std::lock_guard lock(mutex_);
        for (const auto& [port, one] : units_)
            if (one.task == task) key = port;
        if (units_.at(key).device.port.empty()) selector = "--path";
    }
    const std::filesystem::path trace = settings_.traces / (row.id + ".trace");
    run_plan plan{settings_.flashlink,
                  selector,
                  key,
                  firmware_.folder().string(),
                  firmware_file,
                  has_header,
                  trace.string(),
                  settings_.step_timeout};

    // The unit's state follows the run: step and progress, under the lock, told as they come.
    const auto update = [&](const auto& change) {
        const std::lock_guard lock(mutex_);
        const auto found = units_.find(key);
        if (found == units_.end() || found->second.task != task) return;
        change(found->second);
        changed(found->second);
    };
    run_observer observer;
    observer.station_stopping = &stopping_;
    observer.unplugged = &task->unplugged;
    observer.on_step = [&](const std::string& step) {
        // In the record first: a station that dies from here on leaves the step there.
        row.step = step;
        record_.step_run(row);
        update([&](unit& one) {
            one.step = step;
            one.done = one.total = 0;
        });
    };
    observer.say = settings_.say;
    observer.on_progress = [&](const std::string& step, std::uint64_t done, std::uint64_t total) {
        update([&](unit& one) {
            one.step = step;
            one.done = done;
            one.total = total;
        });
    };
    const run_summary outcome = run_unit(plan, observer);

    row.finished_at = utc_now_iso();
    row.result = outcome.result;
    row.step = outcome.step;
    row.reason = outcome.reason;
    row.version = outcome.version;
    const bool passed = outcome.result == result_passed;
    std::error_code ignored;
    row.trace_kept = std::filesystem::exists(trace, ignored) && (!passed || settings_.keep_traces);
    if (!row.trace_kept) std::filesystem::remove(trace, ignored);
    record_.finish_run(row);
    events_.publish("run-end", row_json(row));

    const std::lock_guard lock(mutex_);
    const auto found = units_.find(key);
    if (found != units_.end() && found->second.task == task) {
        unit& one = found->second;
        one.state = outcome.result;
        one.step = outcome.step;
        one.reason = outcome.reason;
        one.task.reset();
        changed(one);
        if (!one.attached) units_.erase(found);
    }
    task->finished = true;
}

void units::reap_finished() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if ((*it)->finished) {
            (*it)->thread.join();
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
}

void units::stop_all() {
    stopping_ = true;
    std::vector<std::shared_ptr<run_task>> running;
    {
        const std::lock_guard lock(mutex_);
        running = std::move(tasks_);
        tasks_.clear();
    }
    for (const std::shared_ptr<run_task>& task : running)
        if (task->thread.joinable()) task->thread.join();
}
