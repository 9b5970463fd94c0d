// The line's yield, GET /api/yield, on a record of 1,000,000 runs from 20 stations, in SQLite
// and on a PostgreSQL server (a throw-away cluster), against the same station on a record of 10
// runs; the local day (the default window) and the week to its end, through the station's HTTP
// API; and the station's resident memory before and after a series of them, which must not grow
// with the record (the yield is counted in the database, never read row by row).
//
// The record is a month of a line: 20 stations of 4 ports each, the runs of each station spread
// evenly over the 30 days that end at the coming midnight (so the default window holds a whole
// day's runs whatever the hour), a unit tried again at once after most failures (up to 3 runs),
// failures of several steps with the unit's own values in their reasons and each row's class
// as the station writes it, operators by shift, an order per station and day, a few runs
// interrupted. The rows are made straight in the database, in one transaction (SQLite) or one
// COPY (PostgreSQL); the figures count only when the station's totals are the runs made.
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "bench_sim.h"
#include "perf_common.h"
#include "perf_figures.h"
#include "perf_table.h"
#include "pg_cluster.h"
#include "process_stats.h"
#include "reason_class.h"
#include "record.h"
#include "station_client.h"
#include "station_record_fill.h"

namespace {

using namespace std::chrono_literals;

constexpr int line_stations = 20;
constexpr int ports_per_station = 4;
constexpr int record_days = 30;
constexpr std::time_t day = 24 * 3600;
constexpr std::size_t reference_runs = 10;
constexpr int timed_requests = 10;   // of each window, the median shown
constexpr int memory_requests = 20;  // of each window, between the two memory readings

// The row's columns as the fill gives them, in this order; the bytes columns are marked.
constexpr std::array<std::pair<const char*, bool>, 24> fill_columns{{
    {"id", false},
    {"station", true},
    {"port", true},
    {"serial", true},
    {"product_id", false},
    {"firmware_name", true},
    {"firmware_sha256", false},
    {"header_lines", false},
    {"header_product", true},
    {"header_firmware", true},
    {"header_date", true},
    {"header_comment", true},
    {"started_at", false},
    {"finished_at", false},
    {"result", false},
    {"step", true},
    {"reason", true},
    {"version", true},
    {"trace_kept", false},
    {"order_id", false},
    {"app_version", true},
    {"readback_sha256", false},
    {"operator", true},
    {"reason_class", true},
}};

std::string column_list() {
    std::string list;
    for (const auto& [name, bytes] : fill_columns)
        list += (list.empty() ? "" : ", ") + std::string(name);
    return list;
}

// A run's cells in fill_columns' order; an empty optional is NULL.
using made_row = std::array<std::optional<std::string>, fill_columns.size()>;

const std::array<const char*, 12> operators{"anna",  "ben",  "chloe", "david", "emma",  "farid",
                                            "greta", "hugo", "ines",  "jonas", "karin", "luis"};

// A failure's step and its reason, with the unit's own values in it as flashlink gives them.
std::pair<std::string, std::string> failure_of(std::mt19937_64& random, const std::string& serial,
                                               int port) {
    const std::uint64_t value = random();
    const int kind = static_cast<int>(value % 100);
    const unsigned detail = static_cast<unsigned>(value >> 8);
    if (kind < 30)
        return {"Upg", format("flashlink: Upg: frame %u of 1640 at 0x%08X was not acknowledged "
                              "after 4 attempts",
                              detail % 1640, 0x9D000000 + (detail % 1640) * 80)};
    if (kind < 50)
        return {"Vrf", format("flashlink: Vrf: the device's CRC 0x%04X differs from the file's "
                              "0x%04X over 0x9D000000 + 131072 bytes",
                              detail & 0xFFFF, (detail >> 16) & 0xFFFF)};
    if (kind < 62) return {"Upg", "unplugged during Upg"};
    if (kind < 70) return {"Vrf", "unplugged during Vrf"};
    if (kind < 80)
        return {"connect", format("flashlink ended with status 1: flashlink: cannot open the "
                                  "device at /dev/hidraw%u: Permission denied",
                                  detail % 16)};
    if (kind < 88)
        return {"Red", format("flashlink: Red: unit %s on 1-%d answered \"2.0.%u\", not the "
                              "order's \"2.1.0\"",
                              serial.c_str(), port, detail % 9)};
    if (kind < 95)
        return {"Dow", format("flashlink: Dow: block %u of 40: 4 answers in a row were not "
                              "exactly \"OK\" (the last: the answer began %02X %02X 00 01)",
                              detail % 40 + 1, detail & 0xFF, (detail >> 8) & 0xFF)};
    return {"Upl", format("flashlink: Upl: the read-back's SHA-256 %016llx... differs from the "
                          "data file's",
                          static_cast<unsigned long long>(random()))};
}

// What a window of the record holds: its runs that passed or failed.
struct window_runs {
    std::time_t since = 0, until = 0;
    std::size_t runs = 0;
};

// The month of a line, `runs` rows ending at `end` (over `days` days), handed to `take` one at
// a time, the same rows on every call; counts the runs of each window in `windows`.
void make_line(std::size_t runs, std::time_t end, int days, std::vector<window_runs>& windows,
               const std::function<bool(const made_row&)>& take) {
    std::mt19937_64 random(20270103);
    const auto chance = [&](unsigned percent) { return random() % 1000 < percent * 10; };
    std::size_t id = 0;
    for (int s = 0; s < line_stations; ++s) {
        const std::size_t of_station =
            runs / line_stations + (s < static_cast<int>(runs % line_stations));
        if (of_station == 0) continue;
        const double spacing = static_cast<double>(days) * day / static_cast<double>(of_station);
        const std::string station = format("line-%02d", s + 1);
        int unit = 0, attempt = 0;
        bool pending_retry = false;
        for (std::size_t k = 0; k < of_station; ++k, ++id) {
            if (!pending_retry) {
                ++unit;
                attempt = 0;
            }
            ++attempt;
            const std::string serial = format("SN%02d%06d", s + 1, unit);
            const int port = unit % ports_per_station + 1;
            const std::time_t started =
                end - static_cast<std::time_t>(days) * day +
                static_cast<std::time_t>(spacing * static_cast<double>(k) +
                                         static_cast<double>(random() % 1000) / 1000.0 * spacing /
                                             2);
            const std::time_t of_day = started % day;
            std::string result = chance(attempt == 1 ? 88 : 70) ? "passed" : "failed";
            std::string step, reason;
            if (random() % 500 == 0) {
                result = "interrupted";  // the station stopped mid-run
                step = "Upg";
            } else if (result == "failed") {
                std::tie(step, reason) = failure_of(random, serial, port);
            }
            pending_retry = result != "passed" && attempt < 3 && chance(80);
            made_row row;
            row[0] = format("%032zx", id);
            row[1] = station;
            row[2] = format("1-%d", port);
            row[3] = serial;
            row[4] = "62323";
            row[5] = "app-2.1.0.hex";
            row[6] = "5d41402abc4b2a76b9719d911017c592ab12cd34ef56ab78cd90ef12ab34cd56";
            row[7] = "4098";
            row[8] = "F373";
            row[9] = "2.1.0";
            row[10] = "2026-12-01";
            row[11] = "";
            row[12] = utc_iso(started);
            row[13] = utc_iso(started + 20 + static_cast<std::time_t>(random() % 25));
            row[14] = result;
            row[15] = step;
            row[16] = reason;
            row[17] = "BL v1.04";
            row[18].emplace(1, '0');  // no trace kept
            row[19] = format("%032x", static_cast<unsigned>(s * 1000 + (end - started) / day));
            row[20] = result == "passed" ? "2.1.0" : "";
            row[21] = "";
            // Three shifts of eight hours; now and then a run nobody signed in for.
            row[22] = random() % 20 == 0 ? std::string()
                                         : std::string(operators[static_cast<std::size_t>(
                                               (s * 3 + of_day / (8 * 3600)) % operators.size())]);
            row[23] = reason.empty() ? std::string() : reason_class(reason, serial, row[2].value());
            if (result != "interrupted")
                for (window_runs& window : windows)
                    if (started >= window.since && started < window.until) ++window.runs;
            if (!take(row)) return;
        }
    }
}

bool fill_sqlite(const std::string& data, std::size_t runs, std::time_t end, int days,
                 std::vector<window_runs>& windows, std::string& error) {
    {
        auto record = open_record("", data, "bench", error, {});
        if (!record) return false;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open((data + "/record.sqlite").c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return error = "cannot open the record", false;
    }
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    std::string values;
    for (std::size_t i = 1; i <= fill_columns.size(); ++i)
        values += (i > 1 ? ", ?" : "?") + std::to_string(i);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       ("INSERT INTO runs (" + column_list() + ") VALUES (" + values + ")").c_str(),
                       -1, &insert, nullptr);
    bool inserted = insert != nullptr;
    if (inserted)
        make_line(runs, end, days, windows, [&](const made_row& row) {
            for (std::size_t c = 0; c < row.size(); ++c) {
                const int at = static_cast<int>(c + 1);
                if (!row[c])
                    sqlite3_bind_null(insert, at);
                else if (fill_columns[c].second)
                    sqlite3_bind_blob(insert, at, row[c]->data(), static_cast<int>(row[c]->size()),
                                      SQLITE_TRANSIENT);
                else
                    sqlite3_bind_text(insert, at, row[c]->c_str(), -1, SQLITE_TRANSIENT);
            }
            inserted = sqlite3_step(insert) == SQLITE_DONE;
            sqlite3_reset(insert);
            return inserted;
        });
    if (!inserted) error = sqlite3_errmsg(db);
    sqlite3_finalize(insert);
    const bool done =
        inserted && sqlite3_exec(db, "COMMIT; ANALYZE", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (inserted && !done) error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return done;
}

// A cell in COPY's text form: bytes as \x and their hex, texts as they are (the fill's texts
// hold no tab, newline or backslash).
std::string copy_cell(const std::optional<std::string>& cell, bool bytes) {
    if (!cell) return "\\N";
    if (!bytes) return *cell;
    static const char digits[] = "0123456789abcdef";
    std::string text = "\\\\x";
    for (const unsigned char c : *cell) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

bool fill_postgresql(const pg_cluster& cluster, const std::string& schema, const std::string& data,
                     std::size_t runs, std::time_t end, int days, std::vector<window_runs>& windows,
                     std::string& error) {
    if (!cluster.execute("CREATE SCHEMA " + schema, error)) return false;
    {
        auto record = open_record(cluster.url(schema), data, "bench", error, {});
        if (!record) return false;
    }
    PGconn* connection = PQconnectdb(cluster.url(schema).c_str());
    const auto fail = [&] {
        error = PQerrorMessage(connection);
        PQfinish(connection);
        return false;
    };
    if (PQstatus(connection) != CONNECTION_OK) return fail();
    PGresult* started =
        PQexec(connection, ("COPY runs (" + column_list() + ") FROM STDIN").c_str());
    const bool copying = PQresultStatus(started) == PGRES_COPY_IN;
    PQclear(started);
    if (!copying) return fail();
    std::string chunk;
    bool sent = true;
    make_line(runs, end, days, windows, [&](const made_row& row) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            chunk += copy_cell(row[c], fill_columns[c].second);
            chunk += c + 1 < row.size() ? '\t' : '\n';
        }
        if (chunk.size() > (1 << 20)) {
            sent = PQputCopyData(connection, chunk.data(), static_cast<int>(chunk.size())) == 1;
            chunk.clear();
        }
        return sent;
    });
    if (sent && !chunk.empty())
        sent = PQputCopyData(connection, chunk.data(), static_cast<int>(chunk.size())) == 1;
    if (!sent || PQputCopyEnd(connection, nullptr) != 1) return fail();
    PGresult* copied = PQgetResult(connection);
    const bool done = PQresultStatus(copied) == PGRES_COMMAND_OK;
    PQclear(copied);
    while (PGresult* rest = PQgetResult(connection))
        PQclear(rest);
    if (!done) return fail();
    PQfinish(connection);
    return cluster.execute("ANALYZE " + schema + ".runs", error);
}

// The windows asked for: the default (the local day, the station started with TZ=UTC) and the
// week that ends with it.
std::vector<window_runs> windows_ending(std::time_t end) {
    return {{end - day, end, 0}, {end - 7 * day, end, 0}};
}

std::string yield_path(const window_runs& window, bool by_default) {
    if (by_default) return "/api/yield";
    return "/api/yield?since=" + utc_iso(window.since) + "&until=" + utc_iso(window.until);
}

struct yield_timing {
    std::vector<double> window_ms;  // the median of each window
    double rss_before_mib = NAN, rss_timed_mib = NAN, rss_after_mib = NAN, peak_mib = NAN;
    std::string failure;
};

// The station on the record in `data`: each window timed, its total checked against the runs
// made, then the memory over a series of requests of every window.
yield_timing time_yield(const std::string& data, const std::vector<std::string>& arguments,
                        const std::vector<window_runs>& windows) {
    yield_timing measured;
    sim_host_ptr host = sim_host_start();
    if (!host) return measured.failure = "no simulated bus", measured;
    std::optional<running_station> station =
        start_station(*host, data, arguments, {"TZ=UTC"}, measured.failure);
    if (!station) return measured;
    const pid_t pid = station->process.pid;
    const auto mib = [&](const char* field) {
        const auto kib = process_status_kib(pid, field);
        return kib ? static_cast<double>(*kib) / 1024 : NAN;
    };
    // The station settled: its first listing and sign of life written.
    station_get(*station, "/api/status");
    std::this_thread::sleep_for(1s);
    measured.rss_before_mib = mib("VmRSS");
    reset_peak_rss(pid);
    for (std::size_t w = 0; w < windows.size() && measured.failure.empty(); ++w) {
        const std::string path = yield_path(windows[w], w == 0);
        std::vector<double> times;
        for (int i = 0; i < timed_requests && measured.failure.empty(); ++i) {
            const auto start = child_clock::now();
            const nlohmann::json yield = station_get(*station, path);
            times.push_back(millis(child_clock::now() - start).count());
            if (!yield.is_object())
                measured.failure = path + " was not answered";
            else if (const std::size_t counted = yield.value("runs", std::size_t{0});
                     counted != windows[w].runs)
                measured.failure =
                    format("%s counts %zu runs, not %zu", path.c_str(), counted, windows[w].runs);
        }
        measured.window_ms.push_back(median(times));
    }
    measured.rss_timed_mib = mib("VmRSS");
    for (int i = 0; i < memory_requests && measured.failure.empty(); ++i)
        for (std::size_t w = 0; w < windows.size(); ++w)
            if (!station_get(*station, yield_path(windows[w], w == 0)).is_object())
                measured.failure = "a yield of the memory series was not answered";
    measured.rss_after_mib = mib("VmRSS");
    measured.peak_mib = mib("VmHWM");
    ::kill(pid, SIGTERM);
    wait_exit(station->process, 20s);
    stop_child(station->process);
    return measured;
}

// The coming midnight, UTC: the end of the default window.
std::time_t coming_midnight() {
    const std::time_t now = std::time(nullptr);
    return now - now % day + day;
}

void add_yield_rows(const std::string& kind, double goal_ms, std::size_t runs,
                    const std::vector<window_runs>& windows, const yield_timing& large,
                    const yield_timing& small) {
    const std::string size = runs == record_runs ? "1,000,000" : format("%zu", runs);
    const std::array<std::string, 2> names{"day", "week"};
    const std::string head = "22 /api/yield, " + kind + ", ";
    if (!large.failure.empty() || !small.failure.empty())
        return failed(head + "day: " + size + " / 10",
                      large.failure + (large.failure.empty() ? "" : "; ") + small.failure);
    for (std::size_t w = 0; w < windows.size(); ++w) {
        const double ms = large.window_ms[w];
        add_row({head + names[w] + ": " + size + " / 10",
                 format("%.1f ms, %zu runs", ms, windows[w].runs),
                 format("10 runs %.2f ms", small.window_ms[w]), ms / small.window_ms[w],
                 format("< %.0f ms", goal_ms), ms < goal_ms});
    }
    // What a series of yields adds to the station's peak, against what it adds on 10 runs: the
    // record's size must add nothing.
    const double grown = large.peak_mib - large.rss_before_mib;
    const double grown_small = small.peak_mib - small.rss_before_mib;
    add_row({head + "peak RSS: " + size + " / 10",
             format("+%.1f MiB (%.1f to %.1f)", grown, large.rss_before_mib, large.peak_mib),
             format("10 runs +%.1f MiB", grown_small), grown / grown_small, "<= +1 MiB",
             grown - grown_small <= 1});
    const auto memory = [](const yield_timing& timing) {
        return format(
            "before %.1f MiB, after the timed requests %.1f, after %d more of each "
            "window %.1f, peak %.1f",
            timing.rss_before_mib, timing.rss_timed_mib, memory_requests, timing.rss_after_mib,
            timing.peak_mib);
    };
    note("yield, " + kind + ": RSS on " + size + " runs " + memory(large) + "; on 10 runs " +
         memory(small));
}

}  // namespace

void figure_station_yield(const std::string& dir, std::size_t runs) {
    const std::time_t end = coming_midnight();
    std::string error;
    std::vector<window_runs> large_windows = windows_ending(end);
    std::vector<window_runs> small_windows = windows_ending(end);
    // SQLite.
    {
        const std::string large = dir + "/yield_large", small = dir + "/yield_small";
        std::filesystem::remove_all(large);
        std::filesystem::remove_all(small);
        const auto start = child_clock::now();
        if (!fill_sqlite(large, runs, end, record_days, large_windows, error) ||
            !fill_sqlite(small, reference_runs, end, 1, small_windows, error)) {
            failed("22 /api/yield, SQLite, day: 1,000,000 / 10", error);
        } else {
            note(format("yield: %zu SQLite rows from %d stations made in %.1f s", runs,
                        line_stations,
                        std::chrono::duration<double>(child_clock::now() - start).count()));
            add_yield_rows("SQLite", 1000, runs, large_windows,
                           time_yield(large, {}, large_windows),
                           time_yield(small, {}, small_windows));
        }
        std::filesystem::remove_all(large);
        std::filesystem::remove_all(small);
    }
    // PostgreSQL.
    if (pg_cluster::binaries().empty())
        return failed("22 /api/yield, PostgreSQL, day: 1,000,000 / 10",
                      "no PostgreSQL server binaries");
    pg_cluster cluster;
    const std::string large = dir + "/yield_pg_large", small = dir + "/yield_pg_small";
    large_windows = windows_ending(end);
    small_windows = windows_ending(end);
    const auto start = child_clock::now();
    if (!cluster.start(error) ||
        !fill_postgresql(cluster, "large", large, runs, end, record_days, large_windows, error) ||
        !fill_postgresql(cluster, "small", small, reference_runs, end, 1, small_windows, error)) {
        failed("22 /api/yield, PostgreSQL, day: 1,000,000 / 10", error);
    } else {
        note(format("yield: %zu PostgreSQL rows made in %.1f s", runs,
                    std::chrono::duration<double>(child_clock::now() - start).count()));
        add_yield_rows("PostgreSQL", 300, runs, large_windows,
                       time_yield(large, {"--db", cluster.url("large")}, large_windows),
                       time_yield(small, {"--db", cluster.url("small")}, small_windows));
    }
    std::filesystem::remove_all(large);
    std::filesystem::remove_all(small);
}
