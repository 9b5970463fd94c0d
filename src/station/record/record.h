// The manufacturing record: one row per run of one unit, kept in SQLite (the embedded default) or
// on a PostgreSQL server that several stations share, through one interface and one schema.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "outbox.h"
#include "result.h"
#include "yield.h"

// The results a run can have, each with its one text (as the record and the API give it).
enum class run_result {
    running,
    passed,
    failed,
    stopped,      // the station was stopped
    interrupted,  // the station died
};
inline constexpr std::array<std::pair<run_result, std::string_view>, 5> run_result_texts{{
    {run_result::running, "running"},
    {run_result::passed, "passed"},
    {run_result::failed, "failed"},
    {run_result::stopped, "stopped"},
    {run_result::interrupted, "interrupted"},
}};
constexpr std::string_view text_of(run_result result) {
    for (const auto& [value, text] : run_result_texts)
        if (value == result) return text;
    return {};
}
constexpr std::optional<run_result> run_result_of(std::string_view text) {
    for (const auto& [value, name] : run_result_texts)
        if (name == text) return value;
    return std::nullopt;
}
inline constexpr std::string_view result_running = text_of(run_result::running);
inline constexpr std::string_view result_passed = text_of(run_result::passed);
inline constexpr std::string_view result_failed = text_of(run_result::failed);
inline constexpr std::string_view result_stopped = text_of(run_result::stopped);
inline constexpr std::string_view result_interrupted = text_of(run_result::interrupted);

// The fields of a firmware file's header line, where it has one.
struct firmware_header {
    long lines = 0;  // the line count the header states for the records after it
    std::string product;
    std::string firmware;
    std::string date;
    std::string comment;
};

// One run as the record keeps it. Times are UTC in ISO 8601 with seconds ("2026-12-16T21:34:06Z").
// Every text is data from a unit or a request: stored and given back as it is.
struct run_row {
    std::string id;  // made by the station that ran it, unique across stations sharing a record
    std::string station;
    std::string port;
    std::string serial;
    int product_id = 0;
    std::string firmware_name;
    std::string firmware_sha256;  // lower-case hex
    std::optional<firmware_header> header;
    std::string started_at;
    std::string finished_at;  // "" while running
    std::string result;       // one of the results above
    std::string step;         // the step that failed or was cut short ("Rdf", "Upg", "Vrf", "Red")
    std::string reason;       // why, in plain words; "" for a run that passed
    // The reason with the unit's own values taken out (reason_class.h), so that one failure of
    // many units counts as one; "" for a run without a reason.
    std::string reason_class;
    std::string version;      // what the unit answered to "Red"
    bool trace_kept = false;  // the run's session trace is kept beside the record
    std::string order;        // the work order's id the run was under; "" for none
    // Who started it: the person or token that asked for the run, or that switched auto mode
    // on; "" where no one signs in.
    std::string operator_name;
    std::string app_version;      // what "Red" answered in the unit's main firmware
    std::string readback_sha256;  // SHA-256 of the file "Upl" read back; "" for none
    // Not stored yet: waiting in the spool for the server, or kept in memory for a file that
    // refused it. Set on the rows a record gives; never stored itself.
    bool waiting = false;
    // The webhooks' deliveries of the run's end, which finish_run makes: written into the outbox
    // in the row's own transaction, wherever the row goes (the record, the spool, memory), and
    // never stored in the row itself.
    std::vector<outbox_delivery> deliveries;
};

// Which rows to give, newest first (started_at, then id, descending).
struct run_query {
    std::size_t limit = 50;  // 1 to max_run_limit
    std::size_t offset = 0;
    std::optional<std::string> serial;   // only runs of this serial number
    std::optional<std::string> result;   // only runs with this result
    std::optional<std::string> order;    // only runs under this work order
    std::optional<std::string> station;  // only runs this station made
};
inline constexpr std::size_t max_run_limit = 1000;

struct run_counts {
    std::uint64_t passed = 0;
    std::uint64_t failed = 0;
    std::string first;  // when the earliest of them started; "" when there is none
};

// What a record says of itself beside its rows, for the API's status.
struct record_state {
    std::size_t waiting_runs = 0;  // runs whose latest write waits for the server
    std::size_t unwritten = 0;     // writes kept in memory, as record_store::unwritten
    // PostgreSQL: whether the server answers; while it does not, since when (utc_iso) and why.
    bool server = false;
    bool server_reachable = true;
    std::string unreachable_since;
    std::string server_error;
    // SQLite: when the record file was found deleted or replaced under the station ("" never),
    // and whether its rows are in the file at that path again.
    std::string file_replaced_at;
    bool file_rewritten = true;
};

// Where a record tells a person what befalls its writes while the station runs: one line each,
// without the program's name (rows a file refused, kept in memory, written later or lost).
using record_notice = std::function<void(const std::string& line)>;

// A record. Every write is one transaction, so a station killed at any moment leaves every row it
// finished intact. Safe to call from several threads.
class record_store {
public:
    virtual ~record_store() = default;
    // "sqlite" or "postgresql".
    virtual std::string kind() const = 0;
    // Writes a new row (result "running"). Never fails for the caller: a server that can't be
    // reached gets the row later, from the spool, in order; a local file (the SQLite record, the
    // spool) that refuses it gets it later from memory, in order, and the notice says so.
    virtual void start_run(const run_row& row) = 0;
    // Completes the row of row.id with every field of `row`; as start_run otherwise.
    virtual void finish_run(const run_row& row) = 0;
    // Writes the running row of row.id again as each step starts (row.step the step), so that a
    // station that dies leaves how far its runs got; as start_run otherwise.
    virtual void step_run(const run_row& row) = 0;
    // Rows as the query asks; what the spool and memory hold is included in its latest state.
    virtual std::vector<run_row> runs(const run_query& query) = 0;
    virtual std::optional<run_row> run(const std::string& id) = 0;
    // This station's runs passed and failed that started at `since` (ISO 8601) or later ("" for
    // all of them), and when the first of them started; the runs not stored yet included. For
    // the record's own station they are read once and then kept as its runs are written, so
    // they cost the same however large the record, and stay through a server's outage.
    virtual run_counts counts(const std::string& station, const std::string& since) = 0;
    // Runs waiting for the server, in the spool or in memory (always 0 for SQLite): each run
    // once, however many of its writes wait.
    virtual std::size_t waiting() = 0;
    // Writes kept in memory because the local file refused them (the SQLite record, or the
    // spool): lost if the station dies before the file takes them.
    virtual std::size_t unwritten() = 0;
    // What /api/status tells of the record. Answers without waiting for a write.
    virtual record_state state() = 0;
    // The yield's figures over the stored rows (yield.h); a failure when the database cannot
    // be read (a server that does not answer).
    virtual result<yield_figures> yield(const yield_query& query) = 0;
    // Writes `station`'s sign of life (at `now`, started at `started_at`) into the stations
    // table; a failure when the database does not take it (the next one tries again).
    virtual checked heartbeat(const std::string& station, const std::string& started_at,
                              const std::string& now) = 0;
    // Every station whose heartbeat the record holds.
    virtual result<std::vector<station_seen>> stations() = 0;

    // Webhooks (outbox.h): from now on each finish_run adds a delivery of the run's row to each
    // of `receivers` in the run's transaction, and `added` is called (from any thread, maybe under
    // the record's lock: it must not call the record) once deliveries are where next_delivery
    // reads them. No receivers: none are made.
    virtual void deliver_to(std::vector<std::string> receivers, std::function<void()> added) = 0;
    // This station's oldest delivery to `receiver` neither delivered nor given up, in the order
    // the runs ended; none when there is none. A failure when the record can't be read (a server
    // that does not answer: deliveries wait in the spool meanwhile).
    virtual result<std::optional<outbox_delivery>> next_delivery(const std::string& receiver) = 0;
    // A delivery's state after an attempt; a failure when the record does not take it (the
    // delivery is then sent again, with the same id).
    virtual checked update_delivery(const delivery_update& update) = 0;
    // This station's deliveries to the receivers of deliver_to that wait, the spool's and
    // memory's included. Answers without waiting for the server when it is out of reach.
    virtual outbox_waiting waiting_deliveries() = 0;
};

// The earlier of two times as utc_iso gives them, "" standing for none.
std::string earlier(const std::string& one, const std::string& other);

// A time, UTC, in ISO 8601 with seconds ("2026-12-16T21:34:06Z"), as the rows hold it; and now.
std::string utc_iso(std::time_t time);
std::string utc_now_iso();
// The start of the local day that holds `time` (midnight where the station is), as utc_iso gives
// it: the rows of "today" are those started at this or later.
std::string local_day_start_iso(std::time_t time);

// Opens the record `url` names: "" for SQLite in `data_dir`/record.sqlite (WAL), a
// "postgresql://..." URL for a server (its spool in `data_dir`). Creates the schema or migrates it
// to this version, and marks `station`'s rows still "running" as "interrupted": a station that
// starts has no run going. Null, with `error` set, when the record can't be opened at all (a
// SQLite file that can't be created, a URL of another kind); a server that can't be reached yet
// is no error. `say` hears the record's notices.
result<std::unique_ptr<record_store>> open_record(const std::string& url,
                                                  const std::filesystem::path& data_dir,
                                                  const std::string& station, record_notice say);
// The same, for a caller that keeps the reason as text: null, with `error` set, when it fails.
std::unique_ptr<record_store> open_record(const std::string& url,
                                          const std::filesystem::path& data_dir,
                                          const std::string& station, std::string& error,
                                          record_notice say);

// The rows as the API gives them: a JSON array of objects with the fields above (header: an object
// or null; product_id a number; trace_kept as "trace": true/false; waiting as "waiting"), and as
// CSV with a header line (RFC 4180 quoting; the header's fields as header_lines, header_product,
// ... columns; waiting the last column).
// One row's object is run_row_json (run_columns.h).
std::string runs_json(const std::vector<run_row>& rows);
// One row as runs_json gives each of its objects.
std::string run_json(const run_row& row);
std::string runs_csv(const std::vector<run_row>& rows);

// The record's fields of /api/status, a JSON object: database, spool, unwritten, passed and
// failed (all of `station`'s runs), session (since `session_since`) and day (since the local
// midnight before `now`), each {passed, failed, since, first}, server (PostgreSQL: {reachable,
// since, error}; else null), file (SQLite: {replaced_at, rewritten} once the file was found
// deleted or replaced; else null).
std::string record_status_json(record_store& record, const std::string& station,
                               const std::string& session_since, std::time_t now);

// The run row's columns, and one row as JSON.
#include "run_columns.h"
// A failure's reason class.
#include "reason_class.h"
