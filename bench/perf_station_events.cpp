// The delay from a back end's progress line to its event on /api/events. The station runs 8
// simulated units in auto mode through bench_progress_stamp, which notes the time each progress
// line came out of flashlink; the event recorder notes when the `unit` event with the same port,
// step, done and total arrived. Alongside, on the same stream and under the same load, a POST
// /api/auto that changes nothing (auto is on already), timed from the request to its `auto`
// event: how long any change takes to reach a client.
#include <signal.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_sim.h"
#include "perf_common.h"
#include "perf_figures.h"
#include "perf_table.h"
#include "scratch_files.h"
#include "station_client.h"

namespace {

using namespace std::chrono_literals;

constexpr int event_units = 8;

double ns_of(child_clock::time_point time) {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

std::string unit_key(const std::string& port, const std::string& step, std::uint64_t done,
                     std::uint64_t total) {
    return port + " " + step + " " + std::to_string(done) + " " + std::to_string(total);
}

// The delays, in ms, of the stamped progress lines that have an event; `unmatched` counts those
// that have none.
std::vector<double> progress_delays(const std::string& stamps_path,
                                    const std::vector<station_event>& events, std::size_t& lines,
                                    std::size_t& unmatched) {
    std::map<std::string, double> arrived;  // the first event of each state
    for (const station_event& event : events_named(events, "unit")) {
        const nlohmann::json& unit = event.data;
        if (!unit.is_object() || !unit["done"].is_number() || !unit["total"].is_number()) continue;
        arrived.emplace(
            unit_key(unit["port"].get<std::string>(), unit["step"].get<std::string>(),
                     unit["done"].get<std::uint64_t>(), unit["total"].get<std::uint64_t>()),
            ns_of(event.arrived));
    }
    std::vector<double> delays;
    std::ifstream stamps(stamps_path);
    std::string line;
    lines = unmatched = 0;
    while (std::getline(stamps, line)) {
        std::istringstream fields(line);
        double ns = 0;
        std::string port, word, step;
        std::uint64_t done = 0, total = 0;
        if (!(fields >> ns >> port >> word >> step >> done >> total)) continue;
        ++lines;
        const auto found = arrived.find(unit_key(port, step, done, total));
        if (found == arrived.end()) {
            ++unmatched;
            continue;
        }
        delays.push_back((found->second - ns) / 1e6);
    }
    return delays;
}

}  // namespace

void figure_station_events(const std::string& dir) {
    const std::string figure = "13 station: progress line to its event, p95";
    const std::string file = dir + "/events_64k.hex";
    const std::string stamps = dir + "/progress.stamps";
    if (!write_file(file, upg_image_text())) return failed(figure, "cannot write " + file);
    sim_host_ptr host = sim_host_start();
    for (int i = 0; host && i < event_units; ++i)
        if (sim_plug(*host, sim_setup(sim_mode::bootloader)) != i) host.reset();
    if (!host) return failed(figure, "cannot plug the units");

    std::string error;
    std::optional<running_station> station = start_station(
        *host, dir + "/station_events",
        {"--auto", "--firmware", file, "--flashlink", progress_stamp_path()},
        {"FLASHLINK_BENCH_PROGRAM=" + flashlink_path(), "FLASHLINK_BENCH_STAMPS=" + stamps}, error);
    if (!station) return failed(figure, error);
    std::vector<station_event> events;
    std::vector<double> change_ms;
    {
        event_recorder recorder(station->port);
        const auto count = [](const std::vector<station_event>& all, const std::string& name) {
            return std::count_if(all.begin(), all.end(),
                                 [&](const station_event& event) { return event.name == name; });
        };
        // The no-op change, every 200 ms until every run has ended.
        while (count(recorder.events(), "run-end") < event_units) {
            std::this_thread::sleep_for(200ms);
            const auto before = count(recorder.events(), "auto");
            const auto sent = child_clock::now();
            if (station_post(*station, "/api/auto", R"({"on": true})") != 200) break;
            const auto came = [&](const std::vector<station_event>& all) {
                return count(all, "auto") > before;
            };
            if (!recorder.wait_for(came, 5s)) break;
            change_ms.push_back(
                millis(events_named(recorder.events(), "auto").back().arrived - sent).count());
        }
        recorder.wait_for([&](const auto& all) { return count(all, "run-end") >= event_units; },
                          60s);
        events = recorder.events();
    }
    ::kill(station->process.pid, SIGTERM);
    wait_exit(station->process, 20s);

    std::size_t passed = 0;
    for (const station_event& end : events_named(events, "run-end"))
        if (end.data.is_object() && end.data["result"] == "passed") ++passed;
    if (passed != event_units)
        return add_row({figure, format("FAILED: %zu of %d runs passed", passed, event_units), "",
                        NAN, "< 50 ms", false});
    std::size_t lines = 0, unmatched = 0;
    const std::vector<double> delays = progress_delays(stamps, events, lines, unmatched);
    if (delays.empty()) return failed(figure, "no progress line was stamped");
    const double p95 = quantile(delays, 0.95);
    const double change_p95 = quantile(change_ms, 0.95);
    note(
        format("progress to event, %d units: %zu progress lines, %zu without their event; "
               "delay min %.2f ms, median %.2f, p95 %.2f, max %.2f; the no-op change (POST "
               "/api/auto) median %.2f ms, p95 %.2f, over %zu requests",
               event_units, lines, unmatched, quantile(delays, 0), median(delays), p95,
               quantile(delays, 1), median(change_ms), change_p95, change_ms.size()));
    add_row({figure, format("%.2f ms (median %.2f)", p95, median(delays)),
             format("no-op POST p95 %.2f ms", change_p95), p95 / change_p95, "< 50 ms",
             p95 < 50 && unmatched == 0});
}
