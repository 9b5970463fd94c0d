#include "audit_writer.h"

#include <chrono>

#include "record.h"

namespace {
constexpr auto retry_pause = std::chrono::seconds(1);
constexpr auto stop_deadline = std::chrono::seconds(3);
}  // namespace

audit_writer::audit_writer(audit_trail* trail, std::mutex& trail_mutex,
                           std::function<void(const std::string&)> say)
    : trail_(trail), trail_mutex_(trail_mutex), say_(std::move(say)) {
    if (trail_ != nullptr) thread_ = std::thread([this] { run(); });
}

audit_writer::~audit_writer() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void audit_writer::submit(audit_event event) {
    if (trail_ == nullptr) return;
    // The time of the change, not of the write, which may come later.
    if (event.at.empty()) event.at = utc_now_iso();
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(std::move(event));
    }
    wake_.notify_all();
}

std::size_t audit_writer::waiting() {
    const std::lock_guard lock(mutex_);
    return queue_.size();
}

void audit_writer::run() {
    bool refusing = false;
    std::size_t kept_since_refusal = 0;
    std::chrono::steady_clock::time_point stop_by{};
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_ && stop_by == std::chrono::steady_clock::time_point{})
            stop_by = std::chrono::steady_clock::now() + stop_deadline;
        if (queue_.empty()) return;
        if (stopping_ && std::chrono::steady_clock::now() >= stop_by) {
            say_(std::to_string(queue_.size()) +
                 " audit entries kept in memory are lost: the trail did not take them before the "
                 "station stopped");
            return;
        }
        const audit_event event = queue_.front();
        lock.unlock();
        std::string error;
        audit_entry written;
        bool appended = false;
        {
            const std::lock_guard trail_lock(trail_mutex_);
            appended = trail_->append(event, written, error);
        }
        lock.lock();
        if (appended) {
            queue_.pop_front();
            if (refusing) ++kept_since_refusal;
            if (refusing && queue_.empty()) {
                say_(std::to_string(kept_since_refusal) +
                     " audit entries kept in memory written to the trail");
                refusing = false;
                kept_since_refusal = 0;
            }
            continue;
        }
        if (!refusing) {
            say_("the audit trail refused an entry (" + event.action + "): " + error +
                 "; its entries are kept in memory, in order, until it takes them");
            refusing = true;
        }
        // Tried again after a pause; more often once the station stops, until its deadline.
        if (stopping_)
            wake_.wait_for(lock, std::chrono::milliseconds(100));
        else
            wake_.wait_for(lock, retry_pause, [this] { return stopping_; });
    }
}
