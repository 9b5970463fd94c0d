// The webhooks' outbox in the record: one delivery per finished run and receiver, written in the
// same transaction as the run's end, so that a station that dies between the two loses none.
// Each station delivers its own rows (the station column), in the order its runs ended.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A delivery's state in the outbox.
inline constexpr std::string_view delivery_pending = "pending";
inline constexpr std::string_view delivery_delivered = "delivered";
inline constexpr std::string_view delivery_given_up = "given_up";

// One row of the outbox table.
struct outbox_delivery {
    std::string id;  // the run's id, "-" and the receiver's place among --webhook (1 for the first)
    std::string station;
    std::string receiver;  // the receiver's URL, as --webhook gave it
    std::string body;      // the run's row as JSON, as the API gives it
    std::int64_t seq = 0;  // the order of the runs' ends at the station
    std::string created_at;
    int attempts = 0;          // failed attempts so far
    std::int64_t next_at = 0;  // not to be tried before this, in ms since 1970 UTC; 0: at once
    std::string state{delivery_pending};
    std::string last_error;  // what the last failed attempt met; "" for none
};

// What waits, for /api/status: the deliveries neither delivered nor given up, and when the oldest
// of them was made ("" for none).
struct outbox_waiting {
    std::size_t count = 0;
    std::string since;
};
void add_waiting(outbox_waiting& into, const outbox_waiting& more);

// A delivery's new state after an attempt.
struct delivery_update {
    std::string id;
    std::string state{delivery_pending};
    int attempts = 0;
    std::int64_t next_at = 0;
    std::string last_error;
};

// The deliveries of a run's end (its row as the API gives it, `finished_at` its time) to each of
// `receivers`, in order.
std::vector<outbox_delivery> deliveries_of(const std::string& run_id, const std::string& station,
                                           const std::string& body, const std::string& finished_at,
                                           const std::vector<std::string>& receivers);
