/*
 * Moves audit events from a queue in memory to the trail on a background thread. submit stamps and
 * queues an event and wakes the thread; run then takes the trail's lock and has write_waiting
 * append from the front. write_with drains the same queue on the caller's thread before it makes
 * its change. Where both locks are needed, the trail's is taken before the queue's, and appends
 * run without the queue's lock, so submit doesn't wait for a slow trail.
 */
#include "audit_writer.h"

#include <chrono>

#include "record.h"

namespace {
constexpr auto retry_pause = std::chrono::seconds(1);
constexpr auto stop_deadline = std::chrono::seconds(3);

std::string entries_text(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " audit entry" : " audit entries");
}
}  // namespace

audit_writer::audit_writer(audit_trail* trail, std::mutex& trail_mutex,
                           std::function<void(const std::string&)> say)
    : trail_(trail), trail_mutex_(trail_mutex), say_(std::move(say)) {
    if (trail_ != nullptr) thread_ = std::thread([this] { run(); });
}

audit_writer::~audit_writer() {
    {
        // Set under the lock so that the thread can't miss it between testing its condition and
        // going to sleep.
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
    const std::size_t kept = trail_ != nullptr ? trail_->kept() : 0;
    const std::lock_guard lock(mutex_);
    return queue_.size() + kept;
}

bool audit_writer::write_with(audit_event event, const entry_change& change, std::string& error) {
    audit_entry written;
    if (trail_ == nullptr) return change(nullptr, written, error);
    if (event.at.empty()) event.at = utc_now_iso();
    const std::lock_guard trail_lock(trail_mutex_);
    std::string refused_action;
    // The change appends behind the last entry in the database, so entries still queued or spooled
    // would land after it in the chain. write_waiting can succeed with entries left in the spool;
    // that is enough for run but not here, hence the second test.
    if (!write_waiting(error, refused_action) ||
        (trail_->kept() > 0 && !trail_->send_kept(error))) {
        error = "the audit trail does not take the entries before this one: " + error;
        return false;
    }
    if (!change(&event, written, error)) return false;
    trail_->appended_elsewhere(written);
    return true;
}

bool audit_writer::write_waiting(std::string& error, std::string& refused_action) {
    // What the server can't take yet stays in the spool, and the queue goes in behind it.
    if (trail_->kept() > 0) {
        std::string not_sent;
        trail_->send_kept(not_sent);
    }
    for (;;) {
        audit_event event;
        {
            // The event is copied and stays queued until its append succeeds, so a refusal loses
            // nothing and waiting still counts it. The caller holds the trail's lock, so no other
            // thread can pop the front in between.
            const std::lock_guard lock(mutex_);
            if (queue_.empty()) return true;
            event = queue_.front();
        }
        audit_entry written;
        if (!trail_->append(event, written, error)) {
            refused_action = event.action;
            return false;
        }
        const std::lock_guard lock(mutex_);
        queue_.pop_front();
        ++written_since_refusal_;
    }
}

void audit_writer::run() {
    bool refusing = false;
    bool spooling = false;
    std::chrono::steady_clock::time_point stop_by{};
    // say_ is called with this lock held, so it must not call submit or waiting, which take the
    // same mutex.
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto ready = [this] { return stopping_ || !queue_.empty(); };
        // A change written with its entry may have written the kept ones itself.
        if (refusing && queue_.empty()) {
            say_(entries_text(written_since_refusal_) + " kept in memory written to the trail");
            refusing = false;
        }
        // Entries in the trail's spool are offered to the server every second.
        if (!ready()) {
            if (trail_->kept() > 0)
                wake_.wait_for(lock, retry_pause, ready);
            else
                wake_.wait(lock, ready);
        }
        // The deadline is set once, on the first pass that sees stopping_, and is tested between
        // attempts; an append under way is not cut short.
        if (stopping_ && stop_by == std::chrono::steady_clock::time_point{})
            stop_by = std::chrono::steady_clock::now() + stop_deadline;
        if (stopping_ && queue_.empty()) return;
        if (stopping_ && std::chrono::steady_clock::now() >= stop_by) {
            say_(entries_text(queue_.size()) +
                 " kept in memory are lost: the trail did not take them before the "
                 "station stopped");
            return;
        }
        if (!refusing) written_since_refusal_ = 0;
        lock.unlock();
        std::string error;
        std::string refused_action;
        bool written = false;
        std::size_t kept = 0;
        {
            const std::lock_guard trail_lock(trail_mutex_);
            written = write_waiting(error, refused_action);
            kept = trail_->kept();
        }
        lock.lock();
        if (kept > 0 && !spooling)
            say_(
                "the record's server can't take audit entries; they wait in the spool, in "
                "order, chained as they will be sent");
        if (kept == 0 && spooling) say_("the audit entries that waited in the spool were sent");
        spooling = kept > 0;
        if (written) continue;
        // Said once per spell of refusals: refusing stays set until the queue is found empty.
        if (!refusing && !refused_action.empty()) {
            say_("the audit trail refused an entry (" + refused_action + "): " + error +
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
