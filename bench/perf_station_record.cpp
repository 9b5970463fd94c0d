// The station's record at scale and under a failing disk. Scale: GET /api/status and GET
// /api/runs of a station whose record holds 1,000,000 runs, against the same station on a record
// of 10 (the newest 10 rows listed in both), in SQLite and on a PostgreSQL server (a throw-away
// cluster); the rows are made straight in the database, in one transaction. Disk (as root): the
// data folder on a small file system of its own that is then filled, and that file system made
// read-only (which it can be only while no file on it is open for writing: the station stops and
// starts again on it): the station must say each once, keep answering, and lose no run.
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "bench_sim.h"
#include "intel_hex_writer.h"
#include "perf_common.h"
#include "perf_figures.h"
#include "perf_table.h"
#include "pg_cluster.h"
#include "record.h"
#include "scratch_files.h"
#include "station_client.h"
#include "station_record_fill.h"

namespace {

using namespace std::chrono_literals;

// The row names and notes below spell out 1,000,000 and 10, so changing either constant means
// changing those texts too.
constexpr std::size_t large_record = record_runs;
constexpr std::size_t small_record = 10;
constexpr int requests = 40;
// The columns the rows made here fill; those added since take their defaults.
constexpr const char* runs_columns =
    "(id, station, port, serial, product_id, firmware_name, firmware_sha256, header_lines, "
    "header_product, header_firmware, header_date, header_comment, started_at, finished_at, "
    "result, step, reason, version, trace_kept)";

}  // namespace

// Fills a SQLite record in two steps: open_record sets it up, then a second connection inserts the
// rows directly. On false, error holds the reason and the caller should not time a station on that
// folder.
bool fill_sqlite_record(const std::string& data, std::size_t rows, std::string& error) {
    {
        // Opened only for the runs table that the INSERT below needs. The scope ends it before the
        // other connection opens the same file.
        auto record = open_record("", data, "bench", error, {});
        if (!record) return false;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open((data + "/record.sqlite").c_str(), &db) != SQLITE_OK) {
        error = "cannot open the record";
        // sqlite3_open can hand back a handle even when it fails, and that handle has to be closed
        // as well.
        sqlite3_close(db);
        return false;
    }
    // One transaction for all the rows: outside of it each INSERT would be a commit of its own,
    // far too slow for a million.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    // The CASTs store these texts as their bytes, as the bytea values in fill_postgresql do. ?3
    // stands twice, so a run starts and finishes at the same time. The values must keep the order
    // of runs_columns.
    const std::string statement =
        std::string("INSERT INTO runs ") + runs_columns +
        " VALUES (?1, CAST('bench' AS BLOB), CAST('1-1' AS BLOB), "
        "CAST(?2 AS BLOB), 62323, CAST('app.hex' AS BLOB), 'ab12', NULL, NULL, "
        "NULL, NULL, NULL, ?3, ?3, ?4, CAST('' AS BLOB), CAST('' AS BLOB), "
        "CAST('BL v1.04' AS BLOB), 0)";
    sqlite3_prepare_v2(db, statement.c_str(), -1, &insert, nullptr);
    // A statement that could not be prepared stays null; the loop is then skipped and the message
    // is taken from the connection below.
    bool inserted = insert != nullptr;
    for (std::size_t i = 0; inserted && i < rows; ++i) {
        // Row 255 gets an id of 30 zeros and ff, serial SN0000255, time 1700007650 and the result
        // passed. The 30 s between rows give each its own place in time, which makes the newest
        // ten definite.
        const std::string id = format("%032zx", i);
        const std::string serial = format("SN%07zu", i);
        const std::string time = utc_iso(static_cast<std::time_t>(1700000000 + i * 30));
        const std::string result = i % 10 != 0 ? "passed" : "failed";  // a tenth failed
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the bindings do not hang on strings
        // that die at the end of this turn.
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, serial.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, time.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 4, result.c_str(), -1, SQLITE_TRANSIENT);
        inserted = sqlite3_step(insert) == SQLITE_DONE;
        // SQLite refuses new bindings on a statement that was stepped and not reset.
        sqlite3_reset(insert);
    }
    // A row refused (a statement that no longer fits the table) fails the whole fill.
    if (!inserted) error = sqlite3_errmsg(db);
    // Has to come before sqlite3_close, which refuses a connection that still has statements, and
    // after the error message was read.
    sqlite3_finalize(insert);
    // After a refused row there is no COMMIT, and closing the connection rolls the transaction
    // back, so a failed fill leaves none of its rows.
    const bool done =
        inserted && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (inserted && !done) error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return done;
}

namespace {

// The PostgreSQL counterpart of fill_sqlite_record. Each record has a schema of its own, so the
// large and the small one live side by side in one cluster. rows must be at least 1, since the
// series ends at rows - 1 and the type is unsigned.
bool fill_postgresql(pg_cluster& cluster, const std::string& schema, const std::string& data,
                     std::size_t rows, std::string& error) {
    if (!cluster.execute("CREATE SCHEMA " + schema, error)) return false;
    {
        auto record = open_record(cluster.url(schema), data, "bench", error, {});
        if (!record) return false;
    }
    // The server makes the rows itself from generate_series, by the same rules as the SQLite fill:
    // for 10 rows i runs from 0 to 9, and only row 0 is failed. ANALYZE gives the planner
    // statistics for the new table before the station is timed, without waiting for the server to
    // do it by itself.
    return cluster.execute(
        "INSERT INTO " + schema + ".runs " + runs_columns +
            " SELECT lpad(to_hex(i), 32, '0'), 'bench'::bytea, '1-1'::bytea, "
            "convert_to('SN' || lpad(i::text, 7, '0'), 'UTF8'), 62323, 'app.hex'::bytea, 'ab12', "
            "NULL, NULL, NULL, NULL, NULL, t, t, CASE WHEN i % 10 = 0 THEN 'failed' ELSE 'passed' "
            "END, ''::bytea, ''::bytea, 'BL v1.04'::bytea, false FROM (SELECT i, "
            "to_char(to_timestamp(1700000000 + i * 30) AT TIME ZONE 'UTC', "
            "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS t FROM generate_series(0, " +
            std::to_string(rows - 1) + ") AS i) AS made; ANALYZE " + schema + ".runs",
        error);
}

// The median time of `requests` GETs of `path`, in ms; NaN when one failed.
double median_get_ms(const running_station& station, const std::string& path) {
    std::vector<double> times;
    for (int i = 0; i < requests; ++i) {
        const auto start = child_clock::now();
        // One failed request spoils the whole figure: every later ratio with NAN fails its bound.
        if (station_get(station, path).is_null()) return NAN;
        times.push_back(
            std::chrono::duration<double, std::milli>(child_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    // With 40 requests this is times[20], the upper of the two middle values.
    return times[times.size() / 2];
}

// Median answer times in ms for one station. With a failure set, add_scale_rows does not use the
// times.
struct timings {
    double status = NAN;
    double runs = NAN;
    std::string failure;
};

// The station on a record of `runs` runs (its status must count them all).
timings time_station(const std::string& data, const std::vector<std::string>& arguments,
                     std::size_t runs) {
    sim_host_ptr host = sim_host_start();
    if (!host) return {NAN, NAN, "no simulated bus"};
    std::string error;
    std::optional<running_station> station = start_station(*host, data, arguments, {}, error);
    if (!station) return {NAN, NAN, error};
    timings measured;
    measured.status = median_get_ms(*station, "/api/status");
    measured.runs = median_get_ms(*station, "/api/runs?limit=10");
    // Guards against timing the wrong record, as an empty one would answer quickly too. Passed and
    // failed together must give the row count: 9 and 1 for the small record.
    const nlohmann::json status = station_get(*station, "/api/status");
    if (status.is_null()) {
        measured.failure = "no status";
    } else if (const std::size_t counted =
                   status.value("passed", std::size_t{0}) + status.value("failed", std::size_t{0});
               counted != runs) {
        measured.failure = format("the record counts %zu runs, not %zu", counted, runs);
    }
    ::kill(station->process.pid, SIGTERM);
    wait_exit(station->process, 20s);
    stop_child(station->process);
    return measured;
}

// When either side failed, a single failed row under the status figure's name stands for both
// figures, with the two reasons joined.
void add_scale_rows(const std::string& kind, const timings& large, const timings& small) {
    const std::string status_figure = "14 /api/status, " + kind + ": 1,000,000 runs / 10";
    const std::string runs_figure = "14 /api/runs, " + kind + ": 1,000,000 runs / 10";
    if (!large.failure.empty() || !small.failure.empty())
        return failed(status_figure, large.failure + small.failure);
    // 3 ms against 2 ms is 1.5 and meets the bound. A NAN on either side makes the comparison
    // false, so a station that gave no answer can't pass.
    const double status_ratio = large.status / small.status;
    add_row({status_figure, format("%.2f ms", large.status),
             format("10 runs %.2f ms", small.status), status_ratio, "<= 2", status_ratio <= 2});
    const double runs_ratio = large.runs / small.runs;
    add_row({runs_figure, format("%.2f ms", large.runs), format("10 runs %.2f ms", small.runs),
             runs_ratio, "<= 2", runs_ratio <= 2});
}

// The search moves on by one character, so overlapping finds count: "aa" is in "aaa" twice.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The result of each run in the file, in the order they started, each followed by a space. Empty
// when the file can't be opened or holds no runs, which failing_disk reports as nothing.
std::string stored_results(const std::string& file) {
    sqlite3* db = nullptr;
    std::string results;
    // Opened read-only, so a missing record is an error here and not a new empty file.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(
            db,
            "SELECT result || CASE WHEN reason = '' THEN '' ELSE ' (' || step || ': ' || "
            "reason || ')' END FROM runs ORDER BY started_at",
            -1, &statement, nullptr);
        // The statement is null when the query could not be prepared, for instance without a runs
        // table; the result then stays empty, and finalizing null does nothing.
        while (statement && sqlite3_step(statement) == SQLITE_ROW)
            results +=
                std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) + " ";
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return results;
}

// One unit programmed while the data folder's file system is full (or read-only), then given
// room again: whether the station said it once, answered meanwhile, and stored the run.
std::string failing_disk(const std::string& dir, bool read_only) {
    const std::string mount_point = dir + (read_only ? "/ro-disk" : "/full-disk");
    std::filesystem::create_directories(mount_point);
    // 4 MiB is room enough for the station to start and little enough to fill at once: 64 blocks
    // of the size written below. The mount needs root, which the caller has checked.
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=4m") != 0)
        return std::string("cannot mount a small file system: ") + std::strerror(errno);
    // MNT_DETACH takes the mount away from the tree even if some process still has a file open on
    // it.
    const auto unmount = [&] { ::umount2(mount_point.c_str(), MNT_DETACH); };
    const std::string data = mount_point + "/data";
    // Outside the small file system, so neither the filler nor the read-only mount affects it.
    const std::string firmware = dir + "/record_disk.hex";
    // Vrf needs at least 10,000 bytes in the flash window.
    std::vector<std::uint8_t> image(16 * 1024, 0x5A);
    // The comma operator unmounts first and then returns what stands on its right. Every early
    // return after the mount needs this, or the tmpfs stays mounted after the bench.
    if (!write_file(firmware, hex_image_text(image, 0x9D000000))) return unmount(), "no firmware";
    sim_host_ptr host = sim_host_start();
    if (!host || sim_plug(*host, sim_setup(sim_mode::bootloader)) != 0)
        return unmount(), "cannot plug a unit";
    std::string error;
    std::optional<running_station> station =
        start_station(*host, data, {"--firmware", firmware}, {}, error);
    if (!station) return unmount(), error;
    std::this_thread::sleep_for(2s);  // the unit listed
    const std::string filler = mount_point + "/filler";
    if (read_only) {
        // A file system with files open for writing can't be made read-only: the station stops,
        // and starts again on the read-only one.
        ::kill(station->process.pid, SIGTERM);
        wait_exit(station->process, 20s);
        stop_child(station->process);
        // A remount needs no source or type: it changes the flags of what is mounted there, and
        // the record made so far stays.
        if (::mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return unmount(), std::string("cannot remount read-only: ") + std::strerror(errno);
        // The job is kept across restarts: the firmware is not written again.
        station = start_station(*host, data, {}, {}, error);
        if (!station)
            return unmount(), "the station did not start on the read-only folder: " + error;
        std::this_thread::sleep_for(2s);
    } else {
        // Written while the station runs, so it loses its room in mid-operation. The write that
        // finds no space puts the stream in a failed state and ends the loop; the file stays and
        // holds the space until it is removed below.
        std::ofstream fill(filler, std::ios::binary);
        const std::string block(64 * 1024, 'x');
        while (fill.write(block.data(), block.size())) {
        }
    }
    std::string verdict;
    if (error.empty()) {
        station_post(*station, "/api/program", "{}");
        bool ended = false;
        bool answered = true;
        // At most 120 turns of half a second, so one minute for the run to end.
        for (int i = 0; i < 120 && !ended; ++i) {
            std::this_thread::sleep_for(500ms);
            const nlohmann::json rows = station_get(*station, "/api/runs");
            // Once false it stays false: a single request without a list of rows is enough to
            // report that the station did not answer.
            answered = answered && rows.is_array();
            // With one unit and one program request, the first row is the run in question.
            ended = rows.is_array() && !rows.empty() && rows[0]["result"] != "running";
        }
        // Read before the disk is mended, so the unwritten count is the one during the trouble.
        const nlohmann::json status = station_get(*station, "/api/status");
        if (read_only)
            ::mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT, nullptr);
        else
            std::filesystem::remove(filler);
        std::this_thread::sleep_for(3s);  // the retrier's second
        // The station is still running, so its standard error has to be collected up to this
        // moment before it is searched.
        drain_output(station->process);
        const std::size_t said =
            occurrences(station->process.errors, "; its rows are kept in memory");
        // The message exists in a singular and a plural form. Neither text contains the other, so
        // no line is counted twice.
        const std::size_t written =
            occurrences(station->process.errors, "rows kept in memory written to the record") +
            occurrences(station->process.errors, "row kept in memory written to the record");
        // figure_station_record looks for pieces of this text, with their commas and semicolon, so
        // the wording here and the tests there must change together.
        verdict = format("run ended %s, answered %s, unwritten %d, said %zu, written again %zu",
                         ended ? "yes" : "no", answered ? "yes" : "no",
                         status.is_object() ? status["unwritten"].get<int>() : -1, said, written);
    }
    ::kill(station->process.pid, SIGTERM);
    wait_exit(station->process, 20s);
    stop_child(station->process);
    // After the station has stopped, so nothing more is written, and before the unmount, because a
    // tmpfs loses its files with it.
    const std::string stored = stored_results(data + "/record.sqlite");
    unmount();
    if (!error.empty()) return error;
    return verdict + "; stored: " + (stored.empty() ? "nothing" : stored);
}

}  // namespace

void figure_station_record(const std::string& dir) {
    std::string error;
    // SQLite.
    {
        const std::string large = dir + "/record_large", small = dir + "/record_small";
        // Rows left by an earlier bench would add to the new ones, and time_station would find the
        // wrong count.
        std::filesystem::remove_all(large);
        std::filesystem::remove_all(small);
        const auto start = child_clock::now();
        if (!fill_sqlite_record(large, large_record, error) ||
            !fill_sqlite_record(small, small_record, error)) {
            failed("14 /api/status, SQLite: 1,000,000 runs / 10", error);
        } else {
            note(format("record: 1,000,000 SQLite rows made in %.1f s",
                        std::chrono::duration<double>(child_clock::now() - start).count()));
            // Both stations are timed inside the arguments of one call. C++ leaves open which goes
            // first, but the two calls can't overlap, so they do not load each other.
            add_scale_rows("SQLite", time_station(large, {}, large_record),
                           time_station(small, {}, small_record));
        }
        std::filesystem::remove_all(large);
        std::filesystem::remove_all(small);
    }
    // PostgreSQL.
    if (pg_cluster::binaries().empty()) {
        failed("14 /api/status, PostgreSQL: 1,000,000 runs / 10", "no PostgreSQL server binaries");
    } else {
        // Declared in this block so that the cluster outlives both stations that use it.
        pg_cluster cluster;
        const std::string large = dir + "/record_pg_large", small = dir + "/record_pg_small";
        if (!cluster.start(error) ||
            !fill_postgresql(cluster, "large", large, large_record, error) ||
            !fill_postgresql(cluster, "small", small, small_record, error)) {
            failed("14 /api/status, PostgreSQL: 1,000,000 runs / 10", error);
        } else {
            // The data folders are passed along with the database, as the station still has one of
            // its own next to the server.
            add_scale_rows("PostgreSQL",
                           time_station(large, {"--db", cluster.url("large")}, large_record),
                           time_station(small, {"--db", cluster.url("small")}, small_record));
        }
        std::filesystem::remove_all(large);
        std::filesystem::remove_all(small);
    }
    // The failing disk.
    if (::geteuid() != 0) {
        failed("14 full data folder: said once, answered, run stored", "needs root to mount");
        failed("14 read-only data folder: said once, answered, run stored", "needs root to mount");
        // Leaves the whole function, so any figure that works without root has to stand above
        // this.
        return;
    }
    for (const bool read_only : {false, true}) {
        const std::string figure = read_only ? "14 read-only data folder: said once, run stored"
                                             : "14 full data folder: said once, run stored";
        const std::string verdict = failing_disk(dir, read_only);
        note(figure + ": " + verdict);
        // A verdict that passes reads "run ended yes, answered yes, unwritten 1, said 1, written
        // again 1; stored: passed". The comma and the semicolon after the numbers keep 12 from
        // passing for 1. The unwritten count is only shown, and a stored failed run is enough as
        // well: what matters is that the row is there and finished. An error text from
        // failing_disk lacks the opening words and so fails.
        const bool met = verdict.find("run ended yes, answered yes") == 0 &&
                         verdict.find("said 1,") != std::string::npos &&
                         verdict.find("written again 1;") != std::string::npos &&
                         verdict.find("stored: ") != std::string::npos &&
                         verdict.find("stored: nothing") == std::string::npos &&
                         verdict.find("stored: running") == std::string::npos;
        add_row({figure, met ? "yes" : "no", "-", NAN, "yes", met});
    }
}
