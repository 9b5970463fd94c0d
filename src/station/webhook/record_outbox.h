// The outbox the station delivers from: the record's (record.h), which keeps one delivery per
// finished run and receiver, written in the run's own transaction.
#pragma once
#include <deque>
#include <mutex>

#include "record.h"
#include "webhook_outbox.h"

class record_outbox final : public webhook_outbox {
public:
    // `record` must outlive the outbox.
    explicit record_outbox(record_store& record) : record_(record) {}

    std::optional<webhook_delivery> next_pending(const std::string& receiver) override;
    void mark_delivered(const std::string& receiver, const std::string& id) override;
    void mark_given_up(const std::string& receiver, const std::string& id,
                       const std::string& why) override;
    void record_attempt(const std::string& receiver, const std::string& id, int attempts,
                        webhook_clock::time_point next, const std::string& outcome) override;

private:
    // A final mark the record did not take (its server away, its file locked) waits here, in
    // order, and is written before the next delivery is read: left unwritten, its delivery would
    // go again once the record answers. Only a station stopped before then sends one again (with
    // its own id, a repeat the receiver drops).
    void mark(delivery_update update);
    // Under mutex_: writes the waiting marks, oldest first, until the record refuses one.
    void write_waiting_marks();
    bool mark_waits(const std::string& id);

    record_store& record_;
    std::mutex mutex_;
    std::deque<delivery_update> waiting_marks_;
};
