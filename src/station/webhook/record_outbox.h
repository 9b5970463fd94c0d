// The outbox the station delivers from: the record's (record.h), which keeps one delivery per
// finished run and receiver, written in the run's own transaction.
#pragma once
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
    record_store& record_;
};
