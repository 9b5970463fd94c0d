// Where deliveries wait: the record keeps one per finished run and receiver, written in the same
// transaction as the run's end, so a station that dies loses none. The worker reads and marks
// them only through this interface.
#pragma once
#include <chrono>
#include <optional>
#include <string>

using webhook_clock = std::chrono::system_clock;

struct webhook_delivery {
    std::string id;        // sent as X-Flashlink-Delivery, the same on every attempt
    std::string receiver;  // the receiver's URL, as --webhook gave it
    std::string body;      // the run's row as JSON (run_json)
    int attempts = 0;      // failed attempts so far
    webhook_clock::time_point next_attempt{};  // not to be tried before this
};

// Safe to call from several threads (one worker thread per receiver).
class webhook_outbox {
public:
    virtual ~webhook_outbox() = default;
    // The oldest delivery to `receiver` neither delivered nor given up, in the order the runs
    // ended; none when there is none.
    virtual std::optional<webhook_delivery> next_pending(const std::string& receiver) = 0;
    // The receiver took it (a 2xx answer): never sent again.
    virtual void mark_delivered(const std::string& receiver, const std::string& id) = 0;
    // The receiver refused it for good (`why`): never sent again, the next one goes.
    virtual void mark_given_up(const std::string& receiver, const std::string& id,
                               const std::string& why) = 0;
    // An attempt failed (`outcome`): `attempts` made so far, the next not before `next`.
    virtual void record_attempt(const std::string& receiver, const std::string& id, int attempts,
                                webhook_clock::time_point next, const std::string& outcome) = 0;
};
