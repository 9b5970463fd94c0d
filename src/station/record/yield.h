// The line's yield over a window of time: counted in the database, from the runs table's window
// index, never by reading the rows into the station. With PostgreSQL every station sharing the
// record counts; the runs still waiting in the spool count once the server has them.
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct yield_query {
    std::string since;  // ISO 8601 UTC, as the rows hold times: the runs started at it or later
    std::string until;  // and before this
    std::optional<std::string> station, order, port;
};
// The longest window asked for: a year of hours.
inline constexpr std::time_t max_yield_window = 366 * 24 * 3600;

// The counts of one group of runs (passed and failed only).
struct yield_counts {
    std::uint64_t runs = 0;
    std::uint64_t units = 0;       // distinct serial numbers
    std::uint64_t first_pass = 0;  // units whose first run in the window passed
    std::uint64_t final = 0;       // units whose latest run in the window passed
};

struct yield_group {
    std::string name;  // the station, the port or the operator, as the rows hold it
    yield_counts counts;
};

struct pareto_entry {
    std::string step;
    std::string reason_class;  // the reason where the row has no class
    std::uint64_t count = 0;
};

struct yield_figures {
    yield_counts total;
    std::vector<pareto_entry> pareto;     // most first
    std::vector<std::uint64_t> per_hour;  // units passed in each hour from `since`
    std::vector<yield_group> by_station, by_port;
    std::vector<yield_group> by_operator;  // the runs that name who started them
};

// A station's last sign of life in the record: it writes one every heartbeat_period while it
// runs, and counts as running while its last is within running_within.
struct station_seen {
    std::string name;
    std::string last_seen;   // ISO 8601 UTC
    std::string started_at;  // when it started last
};
inline constexpr std::time_t heartbeat_period = 30;
inline constexpr std::time_t running_within = 90;

// A time as the rows and utc_iso give it ("2026-12-16T21:34:06Z"); none for any other text.
std::optional<std::time_t> time_of_iso(const std::string& text);

// The figures as GET /api/yield gives them.
std::string yield_json(const yield_query& query, const yield_figures& figures);

// GET /api/stations: each station seen, with its units passed and its first-pass yield of the
// window `today` (its by_station group), running when last seen within running_within of `now`.
std::string stations_json(const std::vector<station_seen>& stations, const yield_figures& today,
                          std::time_t now);
