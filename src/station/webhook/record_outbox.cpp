#include "record_outbox.h"

// A mark the record does not take leaves the delivery pending: it is sent again, with the same
// id, which a receiver drops as a repeat.

std::optional<webhook_delivery> record_outbox::next_pending(const std::string& receiver) {
    const result<std::optional<outbox_delivery>> next = record_.next_delivery(receiver);
    if (!next || !*next) return std::nullopt;
    const outbox_delivery& row = **next;
    webhook_delivery delivery;
    delivery.id = row.id;
    delivery.receiver = row.receiver;
    delivery.body = row.body;
    delivery.attempts = row.attempts;
    delivery.next_attempt = webhook_clock::time_point(std::chrono::milliseconds(row.next_at));
    return delivery;
}

void record_outbox::mark_delivered(const std::string&, const std::string& id) {
    delivery_update update;
    update.id = id;
    update.state = delivery_delivered;
    (void)record_.update_delivery(update);
}

void record_outbox::mark_given_up(const std::string&, const std::string& id,
                                  const std::string& why) {
    delivery_update update;
    update.id = id;
    update.state = delivery_given_up;
    update.last_error = why;
    (void)record_.update_delivery(update);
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
