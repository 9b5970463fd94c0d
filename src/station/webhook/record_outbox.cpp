#include "record_outbox.h"

#include <algorithm>

// An attempt's count and time that the record does not take are not kept: the delivery is tried
// again sooner, and its pauses start over.

std::optional<webhook_delivery> record_outbox::next_pending(const std::string& receiver) {
    const std::lock_guard lock(mutex_);
    write_waiting_marks();
    const result<std::optional<outbox_delivery>> next = record_.next_delivery(receiver);
    if (!next || !*next) return std::nullopt;
    const outbox_delivery& row = **next;
    // Done with, as far as the station knows: it waits for its mark, not for another attempt.
    if (mark_waits(row.id)) return std::nullopt;
    webhook_delivery delivery;
    delivery.id = row.id;
    delivery.receiver = row.receiver;
    delivery.body = row.body;
    delivery.attempts = row.attempts;
    delivery.next_attempt = webhook_clock::time_point(std::chrono::milliseconds(row.next_at));
    return delivery;
}

void record_outbox::mark(delivery_update update) {
    const std::lock_guard lock(mutex_);
    waiting_marks_.push_back(std::move(update));
    write_waiting_marks();
}

void record_outbox::write_waiting_marks() {
    while (!waiting_marks_.empty() && record_.update_delivery(waiting_marks_.front()))
        waiting_marks_.pop_front();
}

bool record_outbox::mark_waits(const std::string& id) {
    return std::any_of(waiting_marks_.begin(), waiting_marks_.end(),
                       [&](const delivery_update& mark) { return mark.id == id; });
}

void record_outbox::mark_delivered(const std::string&, const std::string& id) {
    delivery_update update;
    update.id = id;
    update.state = delivery_delivered;
    mark(std::move(update));
}

void record_outbox::mark_given_up(const std::string&, const std::string& id,
                                  const std::string& why) {
    delivery_update update;
    update.id = id;
    update.state = delivery_given_up;
    update.last_error = why;
    mark(std::move(update));
}

void record_outbox::record_attempt(const std::string&, const std::string& id, int attempts,
                                   webhook_clock::time_point next, const std::string& outcome) {
    delivery_update update;
    update.id = id;
    update.attempts = attempts;
    update.next_at =
        std::chrono::duration_cast<std::chrono::milliseconds>(next.time_since_epoch()).count();
    update.last_error = outcome;
    (void)record_.update_delivery(update);
}
