// Many pages watching while units program: 200 clients each holding /api/events open while the
// station runs 8 simulated units in auto mode, against the same run watched by one client. Every
// client must receive every run's run-end; the units' time, from the first run-start to the last
// run-end on the first client's stream, is compared with the run watched alone.
#include <signal.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "bench_sim.h"
#include "byte_patterns.h"
#include "intel_hex_writer.h"
#include "perf_common.h"
#include "perf_figures.h"
#include "perf_table.h"
#include "scratch_files.h"
#include "station_client.h"

namespace {

using namespace std::chrono_literals;

constexpr int watched_units = 8;
constexpr int watchers = 200;
constexpr std::size_t watched_image_bytes = 32 * 1024;

struct watched_run {
    double span_seconds = NAN;  // first run-start to last run-end, on the first client's stream
    std::vector<double> unit_seconds;
    std::size_t short_clients = 0;  // clients that missed a run-end
    std::size_t fewest_ends = 0;
    std::string failure;
};

std::size_t ends_of(event_recorder& recorder) {
    return events_named(recorder.events(), "run-end").size();
}

// The station started with the image as its job and `clients` subscribers connected (each has
// its first `units` event), then auto mode switched on and every run waited for.
watched_run run_watched(int clients, const std::string& file,
                        const std::vector<std::uint8_t>& image, const std::string& data) {
    watched_run run;
    sim_host_ptr host = sim_host_start();
    for (int i = 0; host && i < watched_units; ++i)
        if (sim_plug(*host, sim_setup(sim_mode::bootloader)) != i) host.reset();
    if (!host) return run.failure = "cannot plug the units", run;
    std::string error;
    std::optional<running_station> station = start_station(
        *host, data, {"--firmware", file, "--flashlink", flashlink_path()}, {}, error);
    if (!station) return run.failure = error, run;
    {
        std::vector<std::unique_ptr<event_recorder>> recorders;
        for (int c = 0; c < clients; ++c)
            recorders.push_back(std::make_unique<event_recorder>(station->port));
        const auto subscribed = [](const std::vector<station_event>& events) {
            return !events_named(events, "units").empty();
        };
        for (auto& recorder : recorders)
            if (!recorder->wait_for(subscribed, 20s)) run.failure = "a client got no first event";
        if (run.failure.empty() && station_post(*station, "/api/auto", R"({"on": true})") != 200)
            run.failure = "auto mode not switched on";
        event_recorder& first = *recorders.front();
        const auto all_ended = [](const std::vector<station_event>& events) {
            return events_named(events, "run-end").size() >= watched_units;
        };
        if (run.failure.empty() && !first.wait_for(all_ended, 600s))
            run.failure = format("%zu of %d runs ended", ends_of(first), watched_units);
        // The others were sent the same events; a few seconds for the last of them to be read.
        for (auto& recorder : recorders)
            recorder->wait_for(all_ended, 5s);
        run.fewest_ends = watched_units;
        for (auto& recorder : recorders) {
            const std::size_t ends = ends_of(*recorder);
            run.fewest_ends = std::min(run.fewest_ends, ends);
            if (ends < watched_units) ++run.short_clients;
        }
        const std::vector<station_event> events = first.events();
        const auto starts = events_named(events, "run-start");
        const auto ends = events_named(events, "run-end");
        if (!starts.empty() && !ends.empty())
            run.span_seconds =
                std::chrono::duration<double>(ends.back().arrived - starts.front().arrived).count();
        for (const station_event& end : ends)
            for (const station_event& start : starts)
                if (start.data["id"] == end.data["id"])
                    run.unit_seconds.push_back(
                        std::chrono::duration<double>(end.arrived - start.arrived).count());
        const nlohmann::json rows = station_get(*station, "/api/runs?limit=1000");
        const auto passed =
            rows.is_array()
                ? std::count_if(rows.begin(), rows.end(),
                                [](const nlohmann::json& row) { return row["result"] == "passed"; })
                : 0;
        if (run.failure.empty() && passed != watched_units)
            run.failure = format(
                "%ld of %d rows passed (the first: %s)", static_cast<long>(passed), watched_units,
                rows.is_array() && !rows.empty() ? rows[0].value("reason", std::string()).c_str()
                                                 : "none");
        for (int i = 0; run.failure.empty() && i < watched_units; ++i)
            if (!flash_holds(*host, i, image))
                run.failure = format("unit %d's flash is wrong", i + 1);
        // The recorders end here, each within the station's one-second keep-alive.
        std::vector<std::thread> stops;
        for (auto& recorder : recorders)
            stops.emplace_back([&recorder] { recorder->stop(); });
        for (std::thread& stop : stops)
            stop.join();
    }
    ::kill(station->process.pid, SIGTERM);
    wait_exit(station->process, 20s);
    return run;
}

}  // namespace

void figure_station_watchers(const std::string& dir) {
    const std::string figure =
        format("20 %d event clients, %d units: time / 1 client", watchers, watched_units);
    const std::string file = dir + "/watchers_32k.hex";
    const std::vector<std::uint8_t> image = random_bytes(watched_image_bytes, 2027);
    if (!write_file(file, hex_image_text(image, flash_base)))
        return failed(figure, "cannot write " + file);
    const watched_run alone = run_watched(1, file, image, dir + "/watchers_alone");
    const watched_run many = run_watched(watchers, file, image, dir + "/watchers_many");
    if (!alone.failure.empty() || !many.failure.empty() || !(alone.span_seconds > 0))
        return failed(figure, "1 client: " + (alone.failure.empty() ? "ok" : alone.failure) + "; " +
                                  std::to_string(watchers) +
                                  " clients: " + (many.failure.empty() ? "ok" : many.failure));
    note(format(
        "%d event clients: units from first run-start to last run-end %.2f s (unit times "
        "median %.2f s, slowest %.2f); 1 client %.2f s (median %.2f, slowest %.2f); "
        "clients short of a run-end: %zu (fewest run-ends %zu of %d)",
        watchers, many.span_seconds, median(many.unit_seconds), quantile(many.unit_seconds, 1),
        alone.span_seconds, median(alone.unit_seconds), quantile(alone.unit_seconds, 1),
        many.short_clients, many.fewest_ends, watched_units));
    const double ratio = many.span_seconds / alone.span_seconds;
    add_row({figure,
             format("%.2f s, %zu of %d got all", many.span_seconds,
                    static_cast<std::size_t>(watchers) - many.short_clients, watchers),
             format("1 client %.2f s", alone.span_seconds), ratio, "<= 1.05",
             ratio <= 1.05 && many.short_clients == 0});
}
