// The station's API under load: 50 keep-alive clients asking in turn for /api/status,
// /api/units, /api/runs and /api/runs.csv, with 8 simulated units attached, for a bounded time
// (FLASHLINK_BENCH_API_SECONDS, 60 by default). The reference, in the same run, is the same
// clients against a file of the page (answered on the server's loop, no route, no record): what
// the server itself costs. The station's threads, descriptors and memory are noted before and
// after. FLASHLINK_BENCH_STATION_DATA names a data folder filled beforehand (e.g. a record of
// many runs) to measure against instead of an empty one.
#include <signal.h>

#include <atomic>
#include <cstdlib>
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

namespace {
using namespace std::chrono_literals;

constexpr int api_clients = 50;
constexpr int api_units = 8;

struct load_result {
    std::size_t requests = 0;
    std::size_t errors = 0;
    double seconds = 0;
    std::vector<double> latency_ms;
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
            std::size_t errors = 0;
            for (std::size_t i = static_cast<std::size_t>(c); child_clock::now() < until; ++i) {
                const auto sent = child_clock::now();
                const httplib::Result result = client.Get(paths[i % paths.size()]);
                latency.push_back(millis(child_clock::now() - sent).count());
                if (!result || result->status != 200) ++errors;
            }
            const std::lock_guard lock(mutex);
            total.requests += latency.size();
            total.errors += errors;
            total.latency_ms.insert(total.latency_ms.end(), latency.begin(), latency.end());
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
}  // namespace

void figure_station_api(const std::string& dir) {
    const std::string figure = "15 station API: 50 keep-alive clients, p99";
    const char* seconds_text = std::getenv("FLASHLINK_BENCH_API_SECONDS");
    const auto duration = std::chrono::seconds(
        seconds_text != nullptr && std::atoi(seconds_text) > 0 ? std::atoi(seconds_text) : 60);
    sim_host_ptr host = sim_host_start();
    for (int i = 0; host && i < api_units; ++i)
        if (sim_plug(*host, sim_setup(sim_mode::bootloader)) != i) host.reset();
    if (!host) return failed(figure, "cannot plug the units");
    const char* filled = std::getenv("FLASHLINK_BENCH_STATION_DATA");
    const std::string data = filled != nullptr && *filled != '\0' ? filled : dir + "/station_api";

    std::string error;
    std::optional<running_station> station = start_station(*host, data, {}, {}, error);
    if (!station) return failed(figure, error);
    const pid_t pid = station->process.pid;
    // The units are listed before the clients start.
    for (int i = 0; i < 100 && station_get(*station, "/api/units").size() < api_units; ++i)
        std::this_thread::sleep_for(100ms);
    const std::string before = usage_of(pid);
    const load_result reference = load(station->port, {"/icon.svg"}, duration);
    const load_result api =
        load(station->port, {"/api/status", "/api/units", "/api/runs", "/api/runs.csv"}, duration);
    const std::string after = usage_of(pid);
    ::kill(pid, SIGTERM);
    wait_exit(station->process, 20s);

    if (api.latency_ms.empty() || reference.latency_ms.empty())
        return failed(figure, "no request was answered");
    const double p99 = quantile(api.latency_ms, 0.99);
    const double reference_p99 = quantile(reference.latency_ms, 0.99);
    note(
        format("API under load, %d clients for %lld s each, %d units attached: %.0f requests/s, "
               "p50 %.2f ms, p99 %.2f ms, %zu errors of %zu",
               api_clients, static_cast<long long>(duration.count()), api_units, api.per_second(),
               median(api.latency_ms), p99, api.errors, api.requests));
    note(
        format("the same clients on a page file: %.0f requests/s, p50 %.2f ms, p99 %.2f ms, "
               "%zu errors of %zu",
               reference.per_second(), median(reference.latency_ms), reference_p99,
               reference.errors, reference.requests));
    note("station before the load: " + before + "; after: " + after);
    add_row({figure, format("%.2f ms, %.0f req/s", p99, api.per_second()),
             format("page file p99 %.2f ms", reference_p99), p99 / reference_p99, "p99 < 10 ms",
             p99 < 10 && api.errors == 0});
}
