// A station's passed and failed runs counted as its runs are written, so that asking for them
// costs the same however many rows the record holds. A count "since T" is taken from the
// database once (or, for a T at or after the record's opening, from this process's own runs),
// and from then on moved by every write of the station's rows.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "record.h"

class run_tally {
public:
    // `station`: the record's own station; `opened_at`: when the record opened (utc_iso): no
    // stored row of the station started at or after it but those written through this record.
    run_tally(std::string station, std::string opened_at)
        : station_(std::move(station)), opened_at_(std::move(opened_at)) {}

    // The counts of `station` since `since`, where they are known without the database.
    std::optional<run_counts> find(const std::string& station, const std::string& since);
    // Where the record's state stands: a count read from the database while this moved may
    // have missed a write, or counted it twice.
    std::uint64_t generation();
    // Keeps `counts`, read from the database (and the writes not stored yet) from `generation`
    // on, unless a write came in between.
    void keep(const std::string& station, const std::string& since, const run_counts& counts,
              std::uint64_t generation);
    // A row written (or kept to be written): moves every kept count its change touches.
    void apply(const run_row& row);
    // Rows moved from one place to another without a change (memory to file, spool to server).
    void touch();
    // The stored rows changed behind the record (a file replaced): kept counts are read again.
    void forget_stored();

private:
    static void add(run_counts& counts, const std::string& result, const std::string& started_at,
                    int sign);

    std::mutex mutex_;
    const std::string station_;
    const std::string opened_at_;
    std::uint64_t generation_ = 0;
    // This process's rows of the station: id -> (started_at, result as last written).
    std::map<std::string, std::pair<std::string, std::string>> own_;
    std::deque<std::pair<std::string, run_counts>> kept_;  // by since, the latest asked first
};
