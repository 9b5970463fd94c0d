// The outbox's statements, the same for both databases but for the hex of its bytes, run through
// a database's reader. The record's internals.
#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "outbox.h"
#include "record.h"
#include "yield_sql.h"

// Adds one delivery unless a row of its id is there (a write sent twice adds it once, and a row
// already delivered stays so): $1 .. $6 as insert_parameters gives them.
std::string insert_delivery_sql(sql_dialect dialect);
std::vector<sql_parameter> insert_parameters(const outbox_delivery& delivery);

// `station`'s oldest pending delivery to `receiver`, in the order the runs ended; none when none.
result<std::optional<outbox_delivery>> read_next_delivery(const sql_reader& read,
                                                          sql_dialect dialect,
                                                          const std::string& station,
                                                          const std::string& receiver);
checked write_delivery_update(const sql_reader& read, sql_dialect dialect,
                              const delivery_update& update);
// What waits of `station`'s deliveries to `receivers`.
result<outbox_waiting> read_waiting_deliveries(const sql_reader& read, sql_dialect dialect,
                                               const std::string& station,
                                               const std::vector<std::string>& receivers);
// What waits among the deliveries of rows not stored yet (memory's, the spool's).
outbox_waiting kept_waiting(const std::vector<run_row>& kept,
                            const std::vector<std::string>& receivers);

// What deliver_to set, as both records keep it; safe to call from several threads.
class outbox_settings {
public:
    void set(std::vector<std::string> receivers, std::function<void()> added);
    std::vector<std::string> receivers() const;
    // The row finish_run writes: its reason class, and its deliveries made from it as the API
    // gives it, from `station`.
    run_row finished(run_row row, const std::string& station) const;
    // Deliveries reached the outbox where they are read.
    void tell_added() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> receivers_;
    std::function<void()> added_;
};
