/*
 * Builds a finished run's deliveries, one per receiver, and tracks them in an outbox table.
 * finished takes the current receivers and puts the run's JSON into each delivery's body.
 * read_next_delivery gives a receiver's oldest pending one, and write_delivery_update records a
 * further attempt, success or giving up. Statements are written once with numbered placeholders
 * and adapted by in_dialect. What waits is counted both in the table and in runs kept in memory,
 * with add_waiting summing either count.
 */
#include "outbox.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "number_text.h"
#include "outbox_sql.h"
#include "reason_class.h"

namespace {

// Strictly increasing within the process, and across restarts as the clock is: the order of the
// runs' ends, finer than their times in seconds.
std::int64_t next_seq() {
    static std::atomic<std::int64_t> last{0};
    const std::int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    std::int64_t seen = last.load();
    std::int64_t seq = 0;
    do {
        // The clock leads unless it stands still or goes back: with last at 1000, a clock at 1005
        // gives 1005 and one at 990 gives 1001. A failed exchange reloads seen, so two threads
        // can't get the same number.
        seq = std::max(now, seen + 1);
    } while (!last.compare_exchange_weak(seen, seq));
    return seq;
}

}  // namespace

void add_waiting(outbox_waiting& into, const outbox_waiting& more) {
    into.count += more.count;
    into.since = earlier(into.since, more.since);
}

std::vector<outbox_delivery> deliveries_of(const std::string& run_id, const std::string& station,
                                           const std::string& body, const std::string& finished_at,
                                           const std::vector<std::string>& receivers) {
    std::vector<outbox_delivery> deliveries;
    if (receivers.empty()) return deliveries;
    const std::int64_t seq = next_seq();
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        outbox_delivery delivery;
        // The id comes from the position in the list: run r7 with two receivers gives r7-1 and
        // r7-2, sharing one seq. The same run and list give the same ids again, so a repeated
        // insert leaves the stored rows alone.
        delivery.id = run_id + "-" + std::to_string(i + 1);
        delivery.station = station;
        delivery.receiver = receivers[i];
        delivery.body = body;
        delivery.seq = seq;
        delivery.created_at = finished_at.empty() ? utc_now_iso() : finished_at;
        deliveries.push_back(std::move(delivery));
    }
    return deliveries;
}

std::string insert_delivery_sql(sql_dialect dialect) {
    return in_dialect(
        "INSERT INTO outbox (id, station, receiver, body, seq, created_at) VALUES ($1, $2, $3, $4, "
        "CAST($5 AS BIGINT), $6) ON CONFLICT (id) DO NOTHING",
        dialect);
}

// In the order of $1 to $6 above. seq travels as text, which is why the statement casts it.
std::vector<sql_parameter> insert_parameters(const outbox_delivery& delivery) {
    return {{delivery.id},         {delivery.station, true},       {delivery.receiver, true},
            {delivery.body, true}, {std::to_string(delivery.seq)}, {delivery.created_at}};
}

result<std::optional<outbox_delivery>> read_next_delivery(const sql_reader& read,
                                                          sql_dialect dialect,
                                                          const std::string& station,
                                                          const std::string& receiver) {
    // next_at is returned but not filtered on, so the oldest pending delivery comes back even
    // before its time, and no later one is handed out ahead of it. An empty result is success with
    // nothing pending.
    const result<sql_rows> rows =
        read(in_dialect("SELECT id, " + hex_of("body", dialect) +
                            ", seq, created_at, attempts, next_at, last_error FROM outbox WHERE "
                            "station = $1 AND receiver = $2 AND state = 'pending' ORDER BY seq, id "
                            "LIMIT 1",
                        dialect),
             {{station, true}, {receiver, true}});
    if (!rows) return failure{rows.reason()};
    if (rows->empty()) return std::optional<outbox_delivery>{};
    const std::vector<std::string>& row = rows->front();
    outbox_delivery delivery;
    delivery.id = row.at(0);
    delivery.station = station;
    delivery.receiver = receiver;
    delivery.body = unhex(row.at(1));
    delivery.seq = number_from_text<std::int64_t>(row.at(2)).value_or(0);
    delivery.created_at = row.at(3);
    delivery.attempts = number_from_text<int>(row.at(4)).value_or(0);
    delivery.next_at = number_from_text<std::int64_t>(row.at(5)).value_or(0);
    delivery.last_error = row.at(6);
    return std::optional<outbox_delivery>(std::move(delivery));
}

checked write_delivery_update(const sql_reader& read, sql_dialect dialect,
                              const delivery_update& update) {
    std::string sql;
    std::vector<sql_parameter> values{{update.id}};
    // Delivered applies whatever the row's state, while giving up or a new attempt touches a
    // pending row alone, so a late update can't alter a finished delivery. An update that matches
    // no row still returns done.
    if (update.state == delivery_delivered) {
        sql = "UPDATE outbox SET state = 'delivered' WHERE id = $1";
    } else if (update.state == delivery_given_up) {
        sql =
            "UPDATE outbox SET state = 'given_up', last_error = $2 WHERE id = $1 AND state = "
            "'pending'";
        values.push_back({update.last_error});
    } else {
        sql =
            "UPDATE outbox SET attempts = CAST($2 AS INTEGER), next_at = CAST($3 AS BIGINT), "
            "last_error = $4 WHERE id = $1 AND state = 'pending'";
        values.insert(values.end(), {{std::to_string(update.attempts)},
                                     {std::to_string(update.next_at)},
                                     {update.last_error}});
    }
    const result<sql_rows> written = read(in_dialect(sql, dialect), values);
    if (!written) return failure{written.reason()};
    return done;
}

result<outbox_waiting> read_waiting_deliveries(const sql_reader& read, sql_dialect dialect,
                                               const std::string& station,
                                               const std::vector<std::string>& receivers) {
    outbox_waiting waiting;
    // A receiver not in the list isn't counted, even if it has pending rows. The first failed
    // query ends the count, so no partial total is returned.
    for (const std::string& receiver : receivers) {
        const result<sql_rows> rows =
            read(in_dialect("SELECT COUNT(*), MIN(created_at) FROM outbox WHERE station = $1 AND "
                            "receiver = $2 AND state = 'pending'",
                            dialect),
                 {{station, true}, {receiver, true}});
        if (!rows) return failure{rows.reason()};
        if (rows->empty()) continue;
        add_waiting(waiting, {number_from_text<std::size_t>(rows->front().at(0)).value_or(0),
                              rows->front().at(1)});
    }
    return waiting;
}

// Counts deliveries, not runs: three kept rows, each for the same two listed receivers, give 6.
outbox_waiting kept_waiting(const std::vector<run_row>& kept,
                            const std::vector<std::string>& receivers) {
    outbox_waiting waiting;
    for (const run_row& row : kept)
        for (const outbox_delivery& delivery : row.deliveries)
            if (std::find(receivers.begin(), receivers.end(), delivery.receiver) != receivers.end())
                add_waiting(waiting, {1, delivery.created_at});
    return waiting;
}

void outbox_settings::set(std::vector<std::string> receivers, std::function<void()> added) {
    const std::lock_guard lock(mutex_);
    receivers_ = std::move(receivers);
    added_ = std::move(added);
}

std::vector<std::string> outbox_settings::receivers() const {
    const std::lock_guard lock(mutex_);
    return receivers_;
}

run_row outbox_settings::finished(run_row row, const std::string& station) const {
    // The body is the row's JSON at the time of the call, so the reason class and waiting are set
    // before it is made. Clearing old deliveries keeps a second call from adding to them.
    row = with_reason_class(std::move(row));
    row.waiting = false;
    row.deliveries.clear();
    const std::vector<std::string> to = receivers();
    if (!to.empty())
        row.deliveries = deliveries_of(row.id, station, run_json(row), row.finished_at, to);
    return row;
}

void outbox_settings::tell_added() const {
    // The callback runs under the lock, so it must not call back into this object. In return, once
    // set has returned, the callback it replaced is no longer running.
    const std::lock_guard lock(mutex_);
    if (added_) added_();
}
