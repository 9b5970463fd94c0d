// An outbox held in memory for the worker's tests: the deliveries of each receiver in order, and
// every attempt the worker recorded.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "webhook_outbox.h"

enum class delivery_state { pending, delivered, given_up };

class memory_outbox : public webhook_outbox {
public:
    // Adds a delivery of `body` to each receiver; gives its id ("d1", "d2", ... the same for
    // every receiver, as one run's).
    std::string add(const std::vector<std::string>& receivers, const std::string& body);

    std::optional<webhook_delivery> next_pending(const std::string& receiver) override;
    void mark_delivered(const std::string& receiver, const std::string& id) override;
    void mark_given_up(const std::string& receiver, const std::string& id,
                       const std::string& why) override;
    void record_attempt(const std::string& receiver, const std::string& id, int attempts,
                        webhook_clock::time_point next, const std::string& outcome) override;

    // What the tests look at: a delivery's state and failed attempts, and the outcomes recorded.
    delivery_state state(const std::string& receiver, const std::string& id);
    int attempts(const std::string& receiver, const std::string& id);
    std::vector<std::string> outcomes(const std::string& receiver);
    // Whether every delivery to `receiver` is delivered or given up.
    bool settled(const std::string& receiver);

private:
    struct entry {
        webhook_delivery delivery;
        delivery_state state = delivery_state::pending;
    };
    entry* find(const std::string& receiver, const std::string& id);

    std::mutex mutex_;
    std::map<std::string, std::vector<entry>> deliveries_;
    std::map<std::string, std::vector<std::string>> outcomes_;
    int made_ = 0;
};
