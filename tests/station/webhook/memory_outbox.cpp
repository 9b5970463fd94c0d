/*
 * Keeps an ordered list of deliveries and a list of outcome texts for each receiver, all under one
 * mutex, so that a worker and a test can call in from different threads. add() appends entries as
 * pending, next_pending() copies out the first one still pending, and the other overrides change
 * an entry found by receiver and id. Entries are never removed, only changed, so a test can still
 * look at them once they are settled.
 */
#include "memory_outbox.h"

std::string memory_outbox::add(const std::vector<std::string>& receivers, const std::string& body) {
    const std::lock_guard lock(mutex_);
    const std::string id = "d" + std::to_string(++made_);
    for (const std::string& receiver : receivers)
        deliveries_[receiver].push_back(entry{webhook_delivery{id, receiver, body, 0, {}}});
    return id;
}

std::optional<webhook_delivery> memory_outbox::next_pending(const std::string& receiver) {
    const std::lock_guard lock(mutex_);
    // A failed attempt leaves the state pending, so the same delivery comes back before those
    // behind it: this keeps the order.
    for (const entry& one : deliveries_[receiver])
        if (one.state == delivery_state::pending) return one.delivery;
    return std::nullopt;
}

memory_outbox::entry* memory_outbox::find(const std::string& receiver, const std::string& id) {
    // Takes no lock: the caller must hold mutex_, and use the pointer only under it, as add() may
    // move the entries.
    for (entry& one : deliveries_[receiver])
        if (one.delivery.id == id) return &one;
    return nullptr;
}

void memory_outbox::mark_delivered(const std::string& receiver, const std::string& id) {
    const std::lock_guard lock(mutex_);
    if (entry* one = find(receiver, id)) one->state = delivery_state::delivered;
}

void memory_outbox::mark_given_up(const std::string& receiver, const std::string& id,
                                  const std::string& why) {
    const std::lock_guard lock(mutex_);
    if (entry* one = find(receiver, id)) one->state = delivery_state::given_up;
    outcomes_[receiver].push_back(id + ": " + why);
}

void memory_outbox::record_attempt(const std::string& receiver, const std::string& id, int attempts,
                                   webhook_clock::time_point next, const std::string& outcome) {
    const std::lock_guard lock(mutex_);
    if (entry* one = find(receiver, id)) {
        one->delivery.attempts = attempts;
        one->delivery.next_attempt = next;
    }
    outcomes_[receiver].push_back(id + ": " + outcome);
}

delivery_state memory_outbox::state(const std::string& receiver, const std::string& id) {
    const std::lock_guard lock(mutex_);
    const entry* one = find(receiver, id);
    // An unknown delivery reads as pending here; attempts() tells it apart with -1.
    return one != nullptr ? one->state : delivery_state::pending;
}

int memory_outbox::attempts(const std::string& receiver, const std::string& id) {
    const std::lock_guard lock(mutex_);
    const entry* one = find(receiver, id);
    return one != nullptr ? one->delivery.attempts : -1;
}

std::vector<std::string> memory_outbox::outcomes(const std::string& receiver) {
    const std::lock_guard lock(mutex_);
    return outcomes_[receiver];
}

bool memory_outbox::settled(const std::string& receiver) {
    const std::lock_guard lock(mutex_);
    for (const entry& one : deliveries_[receiver])
        if (one.state == delivery_state::pending) return false;
    // Also true for a receiver with no deliveries at all.
    return true;
}
