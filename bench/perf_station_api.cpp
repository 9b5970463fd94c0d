// The station's API under load: 50 keep-alive clients asking in turn for /api/status,
// /api/units, /api/runs and /api/runs.csv, with 8 simulated units attached, for a bounded time
// (FLASHLINK_BENCH_API_SECONDS, 60 by default). The reference, in the same run, is the same
// clients against a file of the page (answered on the server's loop, no route, no record): what
// the server itself costs. The station's threads, descriptors and memory are noted before and
// after. FLASHLINK_BENCH_STATION_DATA names a data folder filled beforehand (e.g. a record of
// many runs) to measure against instead of an empty one. The same clients also run against a
// record of 1,000,000 runs (made as the record figures make it) and, in the same run, an empty
// one.
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

#include "bench_sim.h"
#include "perf_common.h"
#include "perf_figures.h"
#include "perf_table.h"
#include "process_stats.h"
#include "station_client.h"
#include "station_record_fill.h"

namespace {
using namespace std::chrono_literals;

constexpr int api_clients = 50;
constexpr int api_units = 8;
const std::vector<std::string> api_paths = {"/api/status", "/api/units", "/api/runs",
                                            "/api/runs.csv"};

struct load_result {
    std::size_t requests = 0;
    std::size_t errors = 0;
    double seconds = 0;
    std::vector<double> latency_ms;
    std::vector<std::vector<double>> by_path;  // the same latencies, for each path
    double per_second() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
};

// `api_clients` clients on kept-alive connections, each asking for `paths` in turn until
// `duration` has passed.
load_result load(int port, const std::vector<std::string>& paths, std::chrono::seconds duration) {
    load_result total;
    std::mutex mutex;
    const auto until = child_clock::now() + duration;
    const auto started = child_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < api_clients; ++c) {
        clients.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_read_timeout(10, 0);
            std::vector<double> latency;
            std::vector<std::vector<double>> by_path(paths.size());
            std::size_t errors = 0;
            for (std::size_t i = static_cast<std::size_t>(c); child_clock::now() < until; ++i) {
                const auto sent = child_clock::now();
                const httplib::Result result = client.Get(paths[i % paths.size()]);
                latency.push_back(millis(child_clock::now() - sent).count());
                by_path[i % paths.size()].push_back(latency.back());
                if (!result || result->status != 200) ++errors;
            }
            const std::lock_guard lock(mutex);
            total.requests += latency.size();
            total.errors += errors;
            total.latency_ms.insert(total.latency_ms.end(), latency.begin(), latency.end());
            total.by_path.resize(paths.size());
            for (std::size_t p = 0; p < paths.size(); ++p)
                total.by_path[p].insert(total.by_path[p].end(), by_path[p].begin(),
                                        by_path[p].end());
        });
    }
    for (std::thread& client : clients)
        client.join();
    total.seconds = std::chrono::duration<double>(child_clock::now() - started).count();
    return total;
}

std::string threads_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Threads:")) return line.substr(line.find_first_not_of(" \t", 8));
    return "?";
}

std::string usage_of(pid_t pid) {
    const auto rss = process_status_kib(pid, "VmRSS");
    const auto fds = process_fd_count(pid);
    return format("%s threads, %zu descriptors, RSS %.1f MiB", threads_of(pid).c_str(),
                  fds ? *fds : 0, rss ? static_cast<double>(*rss) / 1024 : 0.0);
}

// What one station gave under the clients.
struct api_measure {
    load_result page;
    load_result api;
    std::string before;
    std::string after;
    std::size_t runs = 0;  // the record's, as the station counts them before the load
    std::string failure;
};

// A station on 8 simulated units with its data in `data`, loaded for `duration` by the clients
// on the page file (when `with_page` holds) and then on the API.
api_measure measure_api(const std::string& data, std::chrono::seconds duration, bool with_page) {
    api_measure measured;
    sim_host_ptr host = sim_host_start();
    for (int i = 0; host && i < api_units; ++i)
        if (sim_plug(*host, sim_setup(sim_mode::bootloader)) != i) host.reset();
    if (!host) return measured.failure = "cannot plug the units", measured;
    std::optional<running_station> station = start_station(*host, data, {}, {}, measured.failure);
    if (!station) return measured;
    const pid_t pid = station->process.pid;
    // The units are listed before the clients start.
    for (int i = 0; i < 100 && station_get(*station, "/api/units").size() < api_units; ++i)
        std::this_thread::sleep_for(100ms);
    const nlohmann::json status = station_get(*station, "/api/status");
    if (status.is_object())
        measured.runs =
            status.value("passed", std::size_t{0}) + status.value("failed", std::size_t{0});
    measured.before = usage_of(pid);
    if (with_page) measured.page = load(station->port, {"/icon.svg"}, duration);
    measured.api = load(station->port, api_paths, duration);
    measured.after = usage_of(pid);
    ::kill(pid, SIGTERM);
    wait_exit(station->process, 20s);
    if (measured.api.latency_ms.empty() || (with_page && measured.page.latency_ms.empty()))
        measured.failure = "no request was answered";
    return measured;
}

std::chrono::seconds load_duration() {
    const char* seconds_text = std::getenv("FLASHLINK_BENCH_API_SECONDS");
    return std::chrono::seconds(
        seconds_text != nullptr && std::atoi(seconds_text) > 0 ? std::atoi(seconds_text) : 60);
}

// Each path's p50 and p99.
std::string paths_of(const load_result& load) {
    std::string text;
    for (std::size_t p = 0; p < api_paths.size() && p < load.by_path.size(); ++p)
        if (!load.by_path[p].empty())
            text +=
                format("%s%s p50 %.2f ms, p99 %.2f", text.empty() ? "" : "; ", api_paths[p].c_str(),
                       median(load.by_path[p]), quantile(load.by_path[p], 0.99));
    return text;
}

std::string figures_of(const load_result& load) {
    return format("%.0f requests/s, p50 %.2f ms, p99 %.2f ms, %zu errors of %zu", load.per_second(),
                  median(load.latency_ms), quantile(load.latency_ms, 0.99), load.errors,
                  load.requests);
}
}  // namespace

void figure_station_api(const std::string& dir) {
    const std::string figure = "15 station API: 50 keep-alive clients, p99";
    const auto duration = load_duration();
    const char* filled = std::getenv("FLASHLINK_BENCH_STATION_DATA");
    const std::string data = filled != nullptr && *filled != '\0' ? filled : dir + "/station_api";
    const api_measure measured = measure_api(data, duration, true);
    if (!measured.failure.empty()) return failed(figure, measured.failure);
    const load_result& api = measured.api;
    const double p99 = quantile(api.latency_ms, 0.99);
    const double reference_p99 = quantile(measured.page.latency_ms, 0.99);
    note(format("API under load, %d clients for %lld s each, %d units attached: ", api_clients,
                static_cast<long long>(duration.count()), api_units) +
         figures_of(api));
    note("the same clients on a page file: " + figures_of(measured.page));
    note("station before the load: " + measured.before + "; after: " + measured.after);
    add_row({figure, format("%.2f ms, %.0f req/s", p99, api.per_second()),
             format("page file p99 %.2f ms", reference_p99), p99 / reference_p99, "p99 < 10 ms",
             p99 < 10 && api.errors == 0});
}

void figure_station_api_record(const std::string& dir) {
    const std::string figure = "21 station API, 1,000,000-run record: p99 / empty";
    const auto duration = load_duration();
    const std::string large = dir + "/api_record_large";
    std::filesystem::remove_all(large);
    std::string error;
    const auto start = child_clock::now();
    if (!fill_sqlite_record(large, record_runs, error)) return failed(figure, error);
    note(format("API on a large record: 1,000,000 SQLite rows made in %.1f s",
                std::chrono::duration<double>(child_clock::now() - start).count()));
    const api_measure empty = measure_api(dir + "/api_record_empty", duration, false);
    const api_measure filled = measure_api(large, duration, false);
    std::filesystem::remove_all(large);
    if (!empty.failure.empty() || !filled.failure.empty())
        return failed(figure,
                      "empty: " + (empty.failure.empty() ? "ok" : empty.failure) +
                          "; 1,000,000 runs: " + (filled.failure.empty() ? "ok" : filled.failure));
    if (filled.runs != record_runs)
        return failed(figure, format("the station counts %zu runs in the record", filled.runs));
    const double p99 = quantile(filled.api.latency_ms, 0.99);
    const double empty_p99 = quantile(empty.api.latency_ms, 0.99);
    note(format("API on 1,000,000 runs, %d clients for %lld s, %d units attached: ", api_clients,
                static_cast<long long>(duration.count()), api_units) +
         figures_of(filled.api));
    note("the same clients on an empty record: " + figures_of(empty.api));
    note("by path on 1,000,000 runs: " + paths_of(filled.api));
    note("by path on the empty record: " + paths_of(empty.api));
    note("station on 1,000,000 runs before the load: " + filled.before +
         "; after: " + filled.after);
    note("station on the empty record before the load: " + empty.before +
         "; after: " + empty.after);
    add_row({figure, format("%.2f ms, %.0f req/s", p99, filled.api.per_second()),
             format("empty p99 %.2f ms, %.0f req/s", empty_p99, empty.api.per_second()),
             p99 / empty_p99, "p99 < 10 ms",
             p99 < 10 && filled.api.errors == 0 && empty.api.errors == 0});
}
