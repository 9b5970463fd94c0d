#include "units.h"

#include <openssl/rand.h>

#include <algorithm>
#include <fstream>

#include "runs.h"

struct units::run_task {
    std::string key;  // the unit's in units_
    std::atomic<bool> unplugged{false};
    std::atomic<int> phase{run_phase::programming};  // a run under an order, past "Vrf"
    bool finished = false;                           // under the units' lock
    std::thread thread;
};

// The units' lock for a change: the events the change makes are published once it is let go, so
// that a slow subscriber never holds the units up, in the order they were made.
class units::change_scope {
public:
    explicit change_scope(units& owner) : owner_(owner), lock_(owner.mutex_) {}
    ~change_scope() {
        std::vector<std::pair<std::string, nlohmann::json>> events;
        events.swap(owner_.unpublished_);
        const std::lock_guard order(owner_.publish_mutex_);
        lock_.unlock();
        for (const auto& [name, data] : events)
            owner_.events_.publish(name, data);
    }
    change_scope(const change_scope&) = delete;
    change_scope& operator=(const change_scope&) = delete;

private:
    units& owner_;
    std::unique_lock<std::mutex> lock_;
};

namespace {
std::string mode_text(const listed_device& device) {
    return device.bootloader ? "bootloader" : "main";
}

// A unit under an order, as the guard knows it: the order, the serial number, the product id.
std::string guard_key(const std::string& order, const std::string& serial, int product_id) {
    return order + '\n' + serial + '\n' + std::to_string(product_id);
}

// Why a unit waits while the order's runs under way and passes fill its quantity.
std::string order_has_runs_for_all(const std::string& number) {
    return "the order " + number + " has runs for all its units";
}

std::string key_of(const listed_device& device) {
    return device.port.empty() ? device.path : device.port;
}

nlohmann::json row_json(const run_row& row) {
    // The record's own JSON of a row, so an event and /api/runs give the same object.
    return nlohmann::json(run_row_json(row));
}
}  // namespace

result<std::string> new_run_id() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return failure{"no random bytes for a run id"};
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
             event_hub& events, units_orders orders)
    : settings_(std::move(settings)),
      record_(record),
      firmware_(firmware),
      events_(events),
      orders_(orders),
      reaper_(&units::reap, this) {}

units::~units() {
    stop_all();
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    run_ended_.notify_all();
    reaper_.join();
}

nlohmann::json units::unit_json(const unit& one) const {
    return {{"port", one.device.port},
            {"serial", one.device.serial},
            {"path", one.device.path},
            {"product_id", one.device.product_id},
            {"mode", mode_text(one.device)},
            {"attached", one.attached},
            {"state", text_of(one.state)},
            {"step", one.step},
            {"done", one.done},
            {"total", one.total},
            {"reason", one.reason},
            {"run", one.run.empty() ? nlohmann::json(nullptr) : nlohmann::json(one.run)},
            {"app_version", one.app_version},
            {"order", one.order.empty() ? nlohmann::json(nullptr) : nlohmann::json(one.order)},
            {"firmware", one.job.empty() ? nlohmann::json(nullptr) : nlohmann::json(one.job)},
            {"already_done", one.already_done.empty() ? nlohmann::json(nullptr)
                                                      : nlohmann::json(one.already_done)}};
}

void units::changed(const unit& one) {
    unpublished_.emplace_back("unit", unit_json(one));
}

void units::on_listing(const std::vector<listed_device>& devices) {
    const change_scope scope(*this);
    // Units that left: a unit without a run is forgotten (one that comes back is a new one); a
    // running one learns it is gone, and is forgotten when its run ends.
    for (auto it = units_.begin(); it != units_.end();) {
        const bool present =
            std::any_of(devices.begin(), devices.end(), [&](const listed_device& d) {
                return key_of(d) == it->first && d.serial == it->second.device.serial;
            });
        unit& one = it->second;
        // A unit restarting after "Rbt" is away for a moment: its run follows it back.
        if (!present && one.task && one.task->phase == run_phase::rebooting) {
            ++it;
            continue;
        }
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
        } else if (found->second.task && found->second.device.path != device.path &&
                   found->second.task->phase != run_phase::programming &&
                   found->second.device.serial == device.serial) {
            // The unit restarted after "Rbt" and is back under a new node: the same unit.
            found->second.device = device;
            changed(found->second);
            continue;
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
        if (one.state == unit_state::idle && !one.task && !one.reason.empty() &&
            !one.order_reason && firmware_.current()) {
            one.reason.clear();
            changed(one);
        }
        if (auto_ && !stopping_ && one.device.bootloader && one.state == unit_state::idle &&
            !one.task && !one.guard_checked)
            start_run(key, one, false, auto_by_);
    }
}

nlohmann::json units::units_json() {
    const std::lock_guard lock(mutex_);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [key, one] : units_)
        if (one.attached) list.push_back(unit_json(one));
    return list;
}

void units::set_auto(bool on, const std::string& by) {
    {
        const std::lock_guard lock(mutex_);
        if (on) auto_by_ = by;
    }
    // Not a change of the units: nothing to order it with under the lock.
    auto_ = on;
    events_.publish("auto", {{"on", on}});
}

program_result units::program(const std::optional<std::vector<std::string>>& ports, bool again,
                              const std::string& by) {
    const change_scope scope(*this);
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
            !found->second.device.bootloader || stopping_ ||
            !start_run(port, found->second, again, by)) {
            result.skipped.push_back(port);
        } else {
            result.started.push_back(port);
        }
    }
    return result;
}

std::optional<work_order> units::active_order() {
    if (!orders_.store || !orders_.files) return std::nullopt;
    const std::optional<std::string> id = orders_.files->active();
    if (!id) return std::nullopt;
    return orders_.store->find(*id);
}

void units::order_changed(const work_order& order) {
    // Not a change of the units: nothing to order it with under the lock.
    events_.publish("order", order_json(order));
}

void units::order_switched() {
    const change_scope scope(*this);
    for (auto& [key, one] : units_) {
        if (one.already_done.empty() && !one.guard_checked && !one.order_reason) continue;
        one.already_done.clear();
        one.guard_checked = false;
        if (one.state == unit_state::idle && one.order_reason) one.reason.clear();
        one.order_reason = false;
        changed(one);
    }
}

bool units::start_run(const std::string& key, unit& one, bool again, const std::string& by) {
    // Under an active order the run programs the order's firmware and goes on past "Vrf"; a
    // unit that passed under it before (on any station sharing the record) is left alone.
    const std::optional<work_order> order = active_order();
    std::optional<firmware_job> job;
    std::string refusal;
    const auto hold_back = [&](const std::string& why) {
        one.order_reason = true;
        if (one.reason != why) {
            one.reason = why;
            changed(one);
        }
        return false;
    };
    if (order) {
        one.guard_checked = true;
        if (order->state() != order_open)
            return hold_back("the order " + order->number + " is " + order->state());
        // Runs under way count towards the quantity: an order of 3 on 4 units runs 3. A unit
        // held back here is asked again at the next look, as a run may still fail.
        const auto under_way = std::count_if(units_.begin(), units_.end(), [&](const auto& entry) {
            return entry.second.task && entry.second.order == order->id;
        });
        if (order->passed + static_cast<std::uint64_t>(under_way) >=
            static_cast<std::uint64_t>(order->quantity)) {
            one.guard_checked = false;
            return hold_back(order_has_runs_for_all(order->number));
        }
        if (!again &&
            (passed_here_.contains(
                 guard_key(order->id, one.device.serial, one.device.product_id)) ||
             orders_.store->passed_before(order->id, one.device.serial, one.device.product_id))) {
            one.already_done = order->number;
            return hold_back("already done in " + order->number);
        }
        job = firmware_.stored(order->firmware);
        if (!job) refusal = "the order " + order->number + "'s firmware is no longer runnable";
    } else if (orders_.store && orders_.files && orders_.files->active()) {
        // The active order is set but the record does not give it (a server away since the
        // station started): a run on the plain job would pass a unit outside the order.
        return hold_back(
            "the active order can't be read from the record; its units wait until it "
            "can");
    } else {
        job = firmware_.current();
        if (job) {
            if (const checked runnable = firmware_.still_runnable(*job); !runnable) {
                refusal = runnable.reason();
                job.reset();
            }
        }
    }
    if (!job) {
        // A job that would fail is no job: the tile says why, once.
        if (refusal.empty()) refusal = firmware_.refusal();
        if (!refusal.empty() && one.reason != refusal) {
            one.reason = refusal;
            changed(one);
        }
        return false;
    }
    const result<std::string> id = new_run_id();
    if (!id) {
        // Without an id no row can be written: the run does not start, and the tile says why.
        if (one.reason != id.reason()) {
            one.reason = id.reason();
            changed(one);
        }
        return false;
    }
    run_row row;
    row.id = *id;
    row.station = settings_.station;
    row.port = one.device.port;
    row.serial = one.device.serial;
    row.product_id = one.device.product_id;
    row.firmware_name = job->name;
    row.firmware_sha256 = job->sha256;
    row.header = job->header;
    row.started_at = utc_now_iso();
    row.result = std::string(result_running);
    if (order) row.order = order->id;
    row.operator_name = by;

    one.state = unit_state::running;
    one.already_done.clear();
    one.order_reason = false;
    one.app_version.clear();
    one.order = row.order;
    one.job = job->sha256;
    one.step.clear();
    one.reason.clear();
    one.done = one.total = 0;
    one.run = row.id;
    one.task = std::make_shared<run_task>();
    one.task->key = key;
    tasks_.push_back(one.task);
    changed(one);
    one.task->thread =
        std::thread(&units::run, this, one.task, std::move(row),
                    firmware_store::file_name(job->sha256), job->header.has_value(), order);
    return true;
}

void units::run(std::shared_ptr<run_task> task, run_row row, std::string firmware_file,
                bool has_header, std::optional<work_order> order) {
    record_.start_run(row);
    {
        // After the unit's change that started it, in order.
        const change_scope scope(*this);
        unpublished_.emplace_back("run-start", row_json(row));
    }

    const std::string& key = task->key;
    // The runs start only for units whose port is known.
    const std::string selector = row.port.empty() ? "--path" : "--port";
    const std::filesystem::path trace = run_trace_file(settings_.traces, row.id);
    run_plan plan{settings_.flashlink,
                  selector,
                  key,
                  firmware_.folder().string(),
                  firmware_file,
                  has_header,
                  trace.string(),
                  settings_.step_timeout,
                  {}};
    const std::filesystem::path main_trace = main_trace_file(settings_.traces, row.id);
    if (order) {
        plan.after.on = true;
        plan.after.expect_version = order->expect_version;
        plan.after.work_dir = orders_.files->data_dir().string();
        if (!order->data.empty()) plan.after.data_file = order_files::data_argument(order->data);
        if (order->readback) plan.after.readback_file = order_files::readback_argument(row.id);
        plan.after.trace_path = main_trace.string();
        plan.after.come_back = settings_.come_back;
    }

    // The unit's state follows the run: step and progress, under the lock, told as they come.
    const auto update = [&](const auto& change) {
        const change_scope scope(*this);
        const auto found = units_.find(key);
        if (found == units_.end() || found->second.task != task) return;
        change(found->second);
        changed(found->second);
    };
    run_observer observer{stopping_, task->unplugged, &task->phase, {}, {}, settings_.say};
    observer.on_step = [&](const std::string& step) {
        // In the record first: a station that dies from here on leaves the step there.
        row.step = step;
        record_.step_run(row);
        update([&](unit& one) {
            one.step = step;
            one.done = one.total = 0;
        });
    };
    observer.on_progress = [&](const std::string& step, std::uint64_t done, std::uint64_t total) {
        update([&](unit& one) {
            one.step = step;
            one.done = done;
            one.total = total;
        });
    };
    const run_summary outcome = run_unit(plan, observer);

    row.finished_at = utc_now_iso();
    row.result = std::string(text_of(outcome.result));
    row.step = outcome.step;
    row.reason = outcome.reason;
    row.version = outcome.version;
    row.app_version = outcome.app_version;
    const bool passed = outcome.result == run_result::passed;
    std::error_code ignored;
    if (order && order->readback) {
        const std::filesystem::path readback = orders_.files->readback_path(row.id);
        if (outcome.read_back) {
            std::ifstream in(readback, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
            row.readback_sha256 = sha256_hex(bytes);
        } else {
            std::filesystem::remove(readback, ignored);
        }
    }
    // The main firmware's session trace goes with the run's.
    const bool main_trace_kept =
        std::filesystem::exists(main_trace, ignored) && (!passed || settings_.keep_traces);
    if (!main_trace_kept) std::filesystem::remove(main_trace, ignored);
    row.trace_kept = std::filesystem::exists(trace, ignored) && (!passed || settings_.keep_traces);
    if (!row.trace_kept) std::filesystem::remove(trace, ignored);
    row.reason_class = reason_class(row);
    record_.finish_run(row);
    // The order's counts as the record has them now, read before the units' lock is taken.
    std::optional<work_order> counted;
    if (order) counted = orders_.store->find(order->id);

    const change_scope scope(*this);
    unpublished_.emplace_back("run-end", row_json(row));
    if (counted) unpublished_.emplace_back("order", order_json(*counted));
    if (order && passed) passed_here_.insert(guard_key(order->id, row.serial, row.product_id));
    const auto found = units_.find(key);
    if (found != units_.end() && found->second.task == task) {
        unit& one = found->second;
        one.state = state_after(outcome.result);
        one.step = outcome.step;
        one.reason = outcome.reason;
        one.app_version = outcome.app_version;
        one.task.reset();
        changed(one);
        if (!one.attached) units_.erase(found);
    }
    // A run under the order that did not pass leaves room in it: a tile held back for want of
    // room says so no more (auto mode asks again at the next look; by hand it can be run now).
    if (order && !passed) {
        const std::string held = order_has_runs_for_all(order->number);
        for (auto& [other_key, other] : units_) {
            if (other.task || other.state != unit_state::idle || other.reason != held) continue;
            other.reason.clear();
            other.order_reason = false;
            changed(other);
        }
    }
    task->finished = true;
    run_ended_.notify_all();
}

void units::reap() {
    std::unique_lock lock(mutex_);
    for (;;) {
        std::vector<std::shared_ptr<run_task>> ended;
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            if ((*it)->finished) {
                ended.push_back(std::move(*it));
                it = tasks_.erase(it);
            } else {
                ++it;
            }
        }
        if (ended.empty()) {
            if (closing_) return;
            run_ended_.wait(lock);
            continue;
        }
        // A run's thread ends right after its last change: joined without the lock.
        lock.unlock();
        for (const std::shared_ptr<run_task>& task : ended)
            task->thread.join();
        lock.lock();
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
