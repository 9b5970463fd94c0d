// What a line trusts the station with, under load: 32 units at once in auto mode, each unit's
// time against one unit alone in the same run, and the station's CPU per unit programmed; a soak
// of units leaving and coming back mid-run (runs recorded against runs seen on the event stream,
// no unit stuck, memory growth after the first minute); a back end stopped with SIGSTOP for 30 s
// (said once, the API answering meanwhile against its answers before, no finished run lost).
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <httplib.h>

#include "bench_sim.h"
#include "byte_patterns.h"
#include "intel_hex_writer.h"
#include "perf_common.h"
#include "perf_figures.h"
#include "perf_table.h"
#include "process_stats.h"
#include "scratch_files.h"
#include "station_client.h"

namespace {

using namespace std::chrono_literals;

// A small application image: a run of it takes a few seconds, so the soak sees many.
constexpr std::size_t trust_image_bytes = 32 * 1024;
constexpr int scale_units = 32;
constexpr int soak_units = 8;
// The longest wait for all run-end events, in run_units and after the stopped back end is let go
// on.
constexpr auto run_limit = 600s;

// Null when the host does not start or a unit gets another index than i. The callers reach units
// by that index, to read their flash or to unplug them, so it must run from 0 without a gap.
sim_host_ptr host_with(int units) {
    sim_host_ptr host = sim_host_start();
    for (int i = 0; host && i < units; ++i)
        if (sim_plug(*host, sim_setup(sim_mode::bootloader)) != i) return nullptr;
    return host;
}

// Each run's time on the event stream, from its run-start to its run-end.
std::map<std::string, double> run_seconds(const std::vector<station_event>& events) {
    // Keyed by run id, because the events of units running at once are interleaved. A run-end
    // whose start was not seen gives no time, and neither does a run still going.
    std::map<std::string, child_clock::time_point> started;
    std::map<std::string, double> seconds;
    for (const station_event& event : events) {
        if (!event.data.is_object() || !event.data.contains("id")) continue;
        const std::string id = event.data["id"].get<std::string>();
        if (event.name == "run-start") started[id] = event.arrived;
        if (event.name == "run-end" && started.count(id))
            seconds[id] = std::chrono::duration<double>(event.arrived - started[id]).count();
    }
    return seconds;
}

// What run_units measured. figure_station_scale uses the numbers only while failure is empty.
struct scale_run {
    std::vector<double> unit_seconds;
    double cpu_ms = NAN;  // the station's, from its start to the last run's end
    std::string failure;
};

scale_run run_units(int units, const std::string& file, const std::vector<std::uint8_t>& image,
                    const std::string& data) {
    scale_run run;
    sim_host_ptr host = host_with(units);
    if (!host) return {{}, NAN, "cannot plug the units"};
    std::string error;
    std::optional<running_station> station = start_station(
        *host, data, {"--auto", "--firmware", file, "--flashlink", flashlink_path()}, {}, error);
    if (!station) return {{}, NAN, error};
    {
        event_recorder recorder(station->port);
        const bool all_ended = recorder.wait_for(
            [&](const std::vector<station_event>& events) {
                return events_named(events, "run-end").size() >= static_cast<std::size_t>(units);
            },
            run_limit);
        // Read while the process is alive, as its /proc entry goes with it, and before the rows
        // are asked for, so that this request does not add to the figure. Nanoseconds become ms.
        run.cpu_ms = process_stat_cpu_ns(station->process.pid).value_or(0) / 1e6;
        // The map yields the times in the order of the ids, not of the runs; the median and the
        // maximum taken from them do not depend on it.
        for (const auto& [id, seconds] : run_seconds(recorder.events()))
            run.unit_seconds.push_back(seconds);
        const nlohmann::json rows = station_get(*station, "/api/runs?limit=1000");
        const auto passed =
            rows.is_array()
                ? std::count_if(rows.begin(), rows.end(),
                                [](const nlohmann::json& row) { return row["result"] == "passed"; })
                : 0;
        // A run-end comes for a failed run too, so the rows have to show exactly one passed run
        // per unit.
        if (!all_ended || passed != units)
            run.failure = format("%ld of %d rows passed", static_cast<long>(passed), units);
        // The station's own word is checked against the simulated flash. The loop ends at the
        // first wrong unit, which is named counting from 1.
        for (int i = 0; run.failure.empty() && i < units; ++i)
            if (!flash_holds(*host, i, image))
                run.failure = format("unit %d's flash is wrong", i + 1);
    }
    ::kill(station->process.pid, SIGTERM);
    wait_exit(station->process, 20s);
    return run;
}

// The flashlink children a station runs now.
std::vector<pid_t> children_of(pid_t pid) {
    // Linux lists a child under the thread that started it, so the children file of each of the
    // station's threads is read.
    std::vector<pid_t> children;
    std::error_code ignored;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream in(task.path() / "children");
        pid_t child = 0;
        while (in >> child)
            children.push_back(child);
    }
    return children;
}

// The slowest of `count` GET /api/status, one each 100 ms; NAN once one got no answer.
double slowest_status(const running_station& station, std::chrono::milliseconds window) {
    // The pause follows each answer, so slow answers mean fewer requests: at most about 300 in 30
    // s. A request begun just before the end is still waited for, so the call can outlast its
    // window.
    double slowest = 0;
    const auto until = child_clock::now() + window;
    while (child_clock::now() < until) {
        const auto start = child_clock::now();
        // Returns at once and so cuts the window short; a caller that holds something stopped for
        // the length of this call lets it go earlier then.
        if (station_get(station, "/api/status").is_null()) return NAN;
        slowest = std::max(slowest, millis(child_clock::now() - start).count());
        std::this_thread::sleep_for(100ms);
    }
    return slowest;
}

// The ids of the run-start and run-end events of a station's stream, and nothing else of it: a
// long soak's progress events are not kept.
class run_counter {
public:
    // The thread starts here and uses the other members at once, which is why thread_ must stay
    // the last one declared: members are built in that order.
    explicit run_counter(int port) : thread_([this, port] { read(port); }) {}
    // The reader looks at stop_ when data comes or when its read times out after 2 s, so the join
    // can take about that long.
    ~run_counter() {
        stop_ = true;
        thread_.join();
    }
    std::size_t started() {
        const std::lock_guard lock(mutex_);
        return started_.size();
    }
    std::size_t ended() {
        const std::lock_guard lock(mutex_);
        return ended_.size();
    }

private:
    void read(int port) {
        // Connects again whenever the stream ends or stays silent for 2 s. An event received twice
        // does no harm, as the sets keep each id once.
        while (!stop_) {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(2, 0);
            // Data arrives in pieces of any size, so it gathers in pending_ until a blank line
            // closes a message. Returning false makes the client give up the otherwise endless
            // request.
            client.Get("/api/events", [&](const char* data, std::size_t length) {
                pending_.append(data, length);
                // One piece may complete several messages. From "event: run-end\ndata:
                // {...}\n\nevent: un" the first message is taken without its blank line, and
                // "event: un" waits for the rest.
                for (std::size_t end; (end = pending_.find("\n\n")) != std::string::npos;) {
                    take(pending_.substr(0, end));
                    pending_.erase(0, end + 2);
                }
                return !stop_.load();
            });
        }
    }
    void take(const std::string& message) {
        // The line break in the text makes the name match as a whole. The event line has to come
        // first in the message.
        const bool start = message.starts_with("event: run-start\n");
        if (!start && !message.starts_with("event: run-end\n")) return;
        // The 6 below is the length of "data: "; everything after it is taken as one JSON text.
        const std::size_t data = message.find("data: ");
        if (data == std::string::npos) return;
        // With false as the last argument, broken JSON gives a discarded value, which is no
        // object, in place of an exception; an exception leaving this thread would end the whole
        // bench.
        const nlohmann::json row = nlohmann::json::parse(message.substr(data + 6), nullptr, false);
        if (!row.is_object() || !row["id"].is_string()) return;
        // Taken only for the insertion: the parsing before it needs no shared state.
        const std::lock_guard lock(mutex_);
        (start ? started_ : ended_).insert(row["id"].get<std::string>());
    }

    // Guards the two sets, which the reader fills while the bench asks for their sizes.
    std::mutex mutex_;
    std::set<std::string> started_;
    std::set<std::string> ended_;
    // Touched by the reader thread alone, so it needs no lock.
    std::string pending_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Every row of the record, page by page: how many, those without a port, and the failed ones
// whose reason is not the unit's leaving (every unit of the soak fails by being pulled out).
struct recorded {
    std::size_t rows = 0;
    std::size_t without_port = 0;
    std::size_t failed_otherwise = 0;
    std::string example;  // one such reason
};

recorded recorded_rows(const running_station& station) {
    recorded counts;
    // Rows added between two requests could shift the pages, so the soak calls this after it has
    // waited for its units to finish.
    for (std::size_t offset = 0;; offset += 1000) {
        const nlohmann::json page =
            station_get(station, "/api/runs?limit=1000&offset=" + std::to_string(offset));
        // Without an answer the counts so far are returned; the soak then finds fewer rows than
        // runs seen, and its figure fails.
        if (!page.is_array()) return counts;
        for (const nlohmann::json& row : page) {
            ++counts.rows;
            if (row["port"] == "") ++counts.without_port;
            const std::string reason = row["reason"].get<std::string>();
            if (row["result"] == "failed" && !reason.starts_with("unplugged during ")) {
                ++counts.failed_otherwise;
                // Overwritten each time, so the last such reason is the one shown.
                counts.example = reason;
            }
        }
        // A short page is the last one: 2,500 rows take three requests, the third with 500.
        // Exactly 2,000 rows also take three, the third empty.
        if (page.size() < 1000) return counts;
    }
}

}  // namespace

void figure_station_scale(const std::string& dir) {
    const std::string file = dir + "/trust_32k.hex";
    const std::vector<std::uint8_t> image = random_bytes(trust_image_bytes, 2027);
    if (!write_file(file, hex_image_text(image, flash_base)))
        return failed("16 station scale", "cannot write " + file);
    // Each run has a data folder of its own, because run_units wants the passed rows to equal its
    // unit count: in a shared record the second would find 33 for 32 units.
    const scale_run alone = run_units(1, file, image, dir + "/trust_alone");
    const scale_run many = run_units(scale_units, file, image, dir + "/trust_many");
    const std::string figure =
        format("16a station --auto, %d units: slowest unit / alone", scale_units);
    const std::string cpu_figure =
        format("16b station --auto, %d units: station CPU per unit", scale_units);
    // The check for an empty list protects the front() below.
    if (!alone.failure.empty() || !many.failure.empty() || alone.unit_seconds.empty()) {
        const std::string why = "alone: " + (alone.failure.empty() ? "ok" : alone.failure) +
                                "; many: " + (many.failure.empty() ? "ok" : many.failure);
        failed(figure, why);
        return failed(cpu_figure, why);
    }
    const double single = alone.unit_seconds.front();
    const double slowest = *std::max_element(many.unit_seconds.begin(), many.unit_seconds.end());
    note(format("%d units: unit times median %.2f s, slowest %.2f s; one alone %.2f s", scale_units,
                median(many.unit_seconds), slowest, single));
    // With 4.00 s alone, a slowest unit of 4.18 s gives 1.045 and meets the bound, and one of 4.25
    // s gives 1.0625 and does not.
    add_row({figure, format("%.2f s (median %.2f s)", slowest, median(many.unit_seconds)),
             format("alone %.2f s", single), slowest / single, "<= 1.05",
             slowest / single <= 1.05});
    // The CPU time counts from the station's start, so 32 units share the cost of starting that
    // the single unit bears alone: 1,600 ms for 32 is 50 ms each.
    const double per_unit = many.cpu_ms / scale_units;
    add_row({cpu_figure, format("%.1f ms", per_unit), format("alone %.1f ms", alone.cpu_ms),
             per_unit / alone.cpu_ms, "<= 1", per_unit <= alone.cpu_ms});
}

void figure_station_soak(const std::string& dir, std::chrono::seconds length) {
    const std::string figure =
        format("17a station soak %lds, units leaving mid-run: runs recorded / seen",
               static_cast<long>(length.count()));
    const std::string stuck_figure = "17b station soak: units still running after it";
    const std::string memory_figure = "17c station soak: VmRSS growth after the first minute";
    const std::string told_figure = "17d station soak: rows not unplugged, or without a port";
    const std::string file = dir + "/soak_32k.hex";
    const std::vector<std::uint8_t> image = random_bytes(trust_image_bytes, 2028);
    sim_host_ptr host = host_with(soak_units);
    std::string error;
    std::optional<running_station> station;
    // The order of the tests matters: start_station uses *host, and the firmware file must exist
    // when the station is told of it.
    if (!host || !write_file(file, hex_image_text(image, flash_base)) ||
        !(station = start_station(*host, dir + "/soak",
                                  {"--auto", "--firmware", file, "--flashlink", flashlink_path(),
                                   "--step-timeout", "60"},
                                  {}, error))) {
        failed(figure, "cannot start: " + error);
        failed(stuck_figure, "not started");
        failed(told_figure, "not started");
        return failed(memory_figure, "not started");
    }
    run_counter counter(station->port);
    // The first minute, or a quarter of a short soak, lets the station's memory settle.
    const auto settle = std::min<std::chrono::seconds>(60s, length / 4);
    // Taken once, on the first turn past the settling time: 60 s in a soak of 600 s, 30 s in one
    // of 120 s. It stays empty if VmRSS can't be read, and the memory figure then fails.
    std::optional<std::uint64_t> settled_kib;
    // The fixed seed gives the same order of units and the same pauses in every bench; only how
    // far each run has got differs.
    std::mt19937 random(2028);
    const auto start = child_clock::now();
    while (child_clock::now() - start < length) {
        if (!settled_kib && child_clock::now() - start >= settle)
            settled_kib = process_status_kib(station->process.pid, "VmRSS");
        // A unit pulled at any moment of its run, back half a second later.
        const int unit = static_cast<int>(random() % soak_units);
        // 200 to 1,699 ms, so with the half second below a turn takes about 1.45 s on average.
        // With 8 units a given one is pulled about every 12 s, which leaves room for some runs to
        // finish.
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 1500));
        sim_unplug(*host, unit);
        std::this_thread::sleep_for(500ms);
        sim_replug(*host, unit, sim_mode::bootloader);
    }
    // Every unit's last run ends: none may be left running.
    std::size_t running = 0;
    const auto until = child_clock::now() + 120s;
    // Waits before it looks: the unit plugged last may not have started its run yet, and a check
    // at once could find nothing running.
    do {
        std::this_thread::sleep_for(1s);
        const nlohmann::json units = station_get(*station, "/api/units");
        // No answer counts as all units running, so a silent station fails the figure when the two
        // minutes are over.
        running = units.is_array()
                      ? static_cast<std::size_t>(std::count_if(
                            units.begin(), units.end(),
                            [](const nlohmann::json& one) { return one["state"] == "running"; }))
                      : soak_units;
    } while (running > 0 && child_clock::now() < until);
    std::this_thread::sleep_for(2s);  // the last events reach the counter
    // Read before the whole record is fetched, so that the station's work for those pages is not
    // taken for growth.
    const auto end_kib = process_status_kib(station->process.pid, "VmRSS");
    const recorded rows = recorded_rows(*station);
    const std::size_t seen = counter.started();
    const std::size_t ended = counter.ended();
    note(format("soak: %zu runs seen starting, %zu ending, %zu rows recorded, %zu without a "
                "port, %zu failed but not told unplugged",
                seen, ended, rows.rows, rows.without_port, rows.failed_otherwise) +
         (rows.example.empty() ? "" : " (e.g. \"" + rows.example + "\")"));
    // Rows, starts and ends must all agree. 400 rows for 401 runs seen show 0.9975 and fail, and a
    // soak in which nothing ran fails as well.
    add_row({figure, format("%zu rows", rows.rows), format("%zu runs seen", seen),
             seen ? static_cast<double>(rows.rows) / seen : NAN, "= 1",
             rows.rows == seen && ended == seen && seen > 0});
    add_row({told_figure, format("%zu", rows.failed_otherwise + rows.without_port), "0", NAN, "0",
             rows.failed_otherwise + rows.without_port == 0});
    add_row({stuck_figure, format("%zu", running), "0", NAN, "0", running == 0});
    if (!settled_kib || !end_kib) {
        failed(memory_figure, "VmRSS could not be read");
    } else {
        // Converted before the subtraction, because the unsigned difference would wrap if the
        // memory shrank. From 20,480 to 21,504 KiB is +1.00 MiB; a loss shows as negative and
        // meets the bound.
        const double growth = (static_cast<double>(*end_kib) - *settled_kib) / 1024.0;
        add_row(
            {memory_figure, format("%+.2f MiB", growth),
             format("%.1f MiB at %lds", *settled_kib / 1024.0, static_cast<long>(settle.count())),
             NAN, "< 2 MiB", growth < 2});
    }
    ::kill(station->process.pid, SIGTERM);
    wait_exit(station->process, 30s);
}

void figure_station_stopped_back_end(const std::string& dir) {
    const std::string figure = "18a station, a back end stopped 30 s: slowest API answer";
    const std::string said_figure = "18b station, a back end stopped 30 s: lines said";
    const std::string rows_figure = "18c station, a back end stopped 30 s: runs recorded";
    constexpr int units = 4;
    const std::string file = dir + "/stopped_32k.hex";
    const std::vector<std::uint8_t> image = random_bytes(trust_image_bytes, 2029);
    sim_host_ptr host = host_with(units);
    std::string error;
    std::optional<running_station> station;
    if (!host || !write_file(file, hex_image_text(image, flash_base)) ||
        !(station = start_station(*host, dir + "/stopped",
                                  {"--auto", "--firmware", file, "--flashlink", flashlink_path()},
                                  {}, error))) {
        failed(figure, "cannot start: " + error);
        failed(said_figure, "not started");
        return failed(rows_figure, "not started");
    }
    event_recorder recorder(station->port);
    std::vector<pid_t> children;
    const auto until = child_clock::now() + 20s;
    // Looks every 20 ms so that the stop comes early in the runs. If fewer than 4 back ends show
    // up in 20 s, the bench goes on with those it has, as one is enough to stop.
    while ((children = children_of(station->process.pid)).size() < units &&
           child_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    if (children.empty()) {
        failed(figure, "no back end came");
        failed(said_figure, "no back end came");
        return failed(rows_figure, "no back end came");
    }
    // Measured with the back ends already at work, so the figure before and the one during differ
    // by the stop and not by the load.
    const double before = slowest_status(*station, 2s);
    ::kill(children.front(), SIGSTOP);
    // The back end stays stopped for just as long as this call takes.
    const double during = slowest_status(*station, 30s);
    ::kill(children.front(), SIGCONT);
    // The result is not looked at: if a run never ends, the counts below fall short of the 4 units
    // and the row fails.
    recorder.wait_for(
        [&](const std::vector<station_event>& events) {
            return events_named(events, "run-end").size() >= units;
        },
        run_limit);
    std::this_thread::sleep_for(1s);
    const std::size_t ended = events_named(recorder.events(), "run-end").size();
    const nlohmann::json rows = station_get(*station, "/api/runs?limit=1000");
    // A failed run is a finished one too; this figure asks whether runs are lost, not whether they
    // passed.
    const std::size_t finished =
        rows.is_array() ? static_cast<std::size_t>(std::count_if(
                              rows.begin(), rows.end(),
                              [](const nlohmann::json& row) { return row["result"] != "running"; }))
                        : 0;
    // Its standard error is all read once it has ended.
    ::kill(station->process.pid, SIGTERM);
    wait_exit(station->process, 30s);
    std::size_t said = 0;
    for (std::size_t at = 0;
         (at = station->process.errors.find(") is stopped during ", at)) != std::string::npos; ++at)
        ++said;
    // Only the first line is noted. Without a line break find gives npos, and substr then takes
    // the whole text.
    note("stopped back end: the station said: " +
         station->process.errors.substr(0, station->process.errors.find('\n')));
    // The ratio is shown but not judged: the row is met as soon as each request during the stop
    // got an answer.
    add_row({figure, std::isnan(during) ? "no answer" : format("%.1f ms", during),
             std::isnan(before) ? "no answer" : format("before %.1f ms", before), during / before,
             "answers", !std::isnan(during)});
    // None means that the stop went unnoticed, more than one that the station repeated itself.
    add_row({said_figure, format("%zu", said), "1 stop", NAN, "= 1", said == 1});
    add_row({rows_figure, format("%zu finished rows", finished), format("%zu runs ended", ended),
             NAN, "= units", finished == ended && ended == units});
}
