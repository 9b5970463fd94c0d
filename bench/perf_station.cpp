// The station's throughput and idle cost. Throughput: the station in auto mode on 1, 4, 8 and 16
// simulated units, from its start to every unit's row passed, against examples/program-all.sh
// on as many units in the same run. Idle: the station left with its 16 units done, against its
// bus watcher listing at every look (as the station did before it took the bus's fingerprint)
// alone in a program linked as the station is, over the same window.
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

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

// An application image of a realistic size (the HEX file is 2.8 times as large) that keeps the
// eight runs of the throughput figure to about three minutes.
constexpr std::size_t station_image_bytes = 128 * 1024;
// Bounds a whole run, the script's exit or the last unit's run-end event, and not each unit.
constexpr auto run_limit = 600s;

// A failed run may still carry a time, so `failure` has to be checked before `seconds` is used.
struct throughput_run {
    double seconds = NAN;
    std::string failure;  // empty when every unit passed and holds the image
};

// Returns null when the host does not start or a unit lands on another index than expected: the
// flash checks later address the units as 0 to units - 1.
sim_host_ptr host_with_units(int units) {
    sim_host_ptr host = sim_host_start();
    for (int i = 0; host && i < units; ++i)
        if (sim_plug(*host, sim_setup(sim_mode::bootloader)) != i) return nullptr;
    return host;
}

// Stops at the first mismatch and counts units from 1 in its text, so index 0 reads "unit 1". The
// empty string for a full match goes straight into `failure`.
std::string flash_check(sim_host& host, int units, const std::vector<std::uint8_t>& image) {
    for (int i = 0; i < units; ++i)
        if (!flash_holds(host, i, image)) return format("unit %d's flash is not the image", i + 1);
    return "";
}

// Success takes three things: exit status 0, one success line per unit, and the image in each
// unit's flash. The time ends at the script's last output, not at its exit.
throughput_run run_script(int units, const std::string& file,
                          const std::vector<std::uint8_t>& image) {
    throughput_run run;
    sim_host_ptr host = host_with_units(units);
    if (!host) return {NAN, "cannot plug the units"};
    std::vector<std::string> environment = sim_child_environment(*host);
    environment.push_back("FLASHLINK=" + flashlink_path());
    const auto start = child_clock::now();
    child_process script =
        start_process({"bash", program_all_path(), file}, environment, child_errors::captured);
    const std::optional<int> status = wait_exit(script, run_limit);
    // Its table is the last thing it prints, once every unit's flashlink has ended.
    run.seconds = std::chrono::duration<double>(script.last_read - start).count();
    std::size_t passed = 0;
    // Stepping one past each hit keeps find from returning the same line again.
    for (std::size_t at = 0;
         (at = script.output.find(" programmed and verified\n", at)) != std::string::npos; ++at)
        ++passed;
    // A script that did not exit within the limit has no status; that compares unequal to 0 and is
    // reported as -1.
    if (status != 0 || passed != static_cast<std::size_t>(units))
        run.failure =
            format("exit status %d, %zu of %d units passed", status.value_or(-1), passed, units);
    else
        run.failure = flash_check(*host, units, image);
    stop_child(script);
    return run;
}

// Shared by run_station and measure_idle, so the row has the same name whether the figure was
// measured or not.
std::string idle_cpu_figure(int units) {
    return format("12a station idle, %d units: CPU of one core", units);
}

// What the idle figures take from the station once its units are done.
void measure_idle(running_station& station, sim_host& host, int units);

// The event stream gives the time, and the station's stored rows and the devices' flash give the
// verdict. With `then_idle`, the same station process goes on to the idle measurement before it is
// stopped.
throughput_run run_station(int units, const std::string& file,
                           const std::vector<std::uint8_t>& image, const std::string& data,
                           bool then_idle) {
    throughput_run run;
    sim_host_ptr host = host_with_units(units);
    if (!host) return {NAN, "cannot plug the units"};
    std::string error;
    std::optional<running_station> station = start_station(
        *host, data, {"--auto", "--firmware", file, "--flashlink", flashlink_path()}, {}, error);
    if (!station) return {NAN, error};
    {
        // The recorder lives only in this block, so its connection is gone before the idle
        // measurement begins.
        event_recorder recorder(station->port);
        const auto ended = [&](const std::vector<station_event>& events) {
            return std::count_if(events.begin(), events.end(), [](const station_event& event) {
                       return event.name == "run-end";
                   }) >= units;
        };
        const bool all_ended = recorder.wait_for(ended, run_limit);
        const std::vector<station_event> ends = events_named(recorder.events(), "run-end");
        // The last run-end marks the time. After a timeout it covers just the runs that ended, and
        // with none `seconds` stays NAN.
        if (!ends.empty())
            run.seconds =
                std::chrono::duration<double>(ends.back().arrived - station->started).count();
        const nlohmann::json rows = station_get(*station, "/api/runs?limit=1000");
        const auto passed =
            rows.is_array()
                ? std::count_if(rows.begin(), rows.end(),
                                [](const nlohmann::json& row) { return row["result"] == "passed"; })
                : 0;
        // The row count must match too: 8 passed rows among 9 fail a run of 8 units.
        if (!all_ended || passed != units || rows.size() != static_cast<std::size_t>(units))
            run.failure = format("%zu of %d rows passed", static_cast<std::size_t>(passed), units);
        else
            run.failure = flash_check(*host, units, image);
    }
    if (then_idle) {
        if (run.failure.empty())
            measure_idle(*station, *host, units);
        else
            failed(idle_cpu_figure(units), "its runs did not all pass");
    }
    ::kill(station->process.pid, SIGTERM);
    // Gives the station up to 20 s to end before the simulated host goes away on return.
    wait_exit(station->process, 20s);
    return run;
}

// Samples the CPU counters of the station and the listing watcher around one shared window, then
// reads their memory. The rows are added only if the units still show "passed" afterwards.
void measure_idle(running_station& station, sim_host& host, int units) {
    const std::string cpu_figure = idle_cpu_figure(units);
    const std::string memory_figure = format("12b station idle, %d units: VmRSS (VmHWM)", units);
    child_process watcher = start_process({station_idle_path()}, sim_child_environment(host));
    // The runs' threads are joined at the next listing; the listing watcher has listed a few times.
    std::this_thread::sleep_for(2s);
    // Index 0 is the station and index 1 the watcher in each vector below.
    const std::vector<pid_t> pids{station.process.pid, watcher.pid};
    std::vector<std::uint64_t> stat_before, sched_before;
    for (const pid_t pid : pids) {
        stat_before.push_back(process_stat_cpu_ns(pid).value_or(0));
        sched_before.push_back(process_cpu_ns(pid).value_or(0));
    }
    const auto start = child_clock::now();
    std::this_thread::sleep_for(10s);
    // The measured length is used, since a sleep can last longer than asked.
    const double seconds = std::chrono::duration<double>(child_clock::now() - start).count();
    std::vector<double> stat_ms, sched_ms;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        stat_ms.push_back((process_stat_cpu_ns(pids[i]).value_or(0) - stat_before[i]) / 1e6);
        sched_ms.push_back((process_cpu_ns(pids[i]).value_or(0) - sched_before[i]) / 1e6);
    }
    // Memory is read while both processes run; the watcher's /proc entry does not outlast it.
    const auto rss = process_status_kib(station.process.pid, "VmRSS");
    const auto peak = process_status_kib(station.process.pid, "VmHWM");
    const auto watcher_rss = process_status_kib(watcher.pid, "VmRSS");
    stop_child(watcher);

    // Idle means nothing ran meanwhile: every unit still shows its passed run.
    const nlohmann::json listed = station_get(station, "/api/units");
    const bool all_done = listed.is_array() && listed.size() == static_cast<std::size_t>(units) &&
                          std::all_of(listed.begin(), listed.end(), [](const nlohmann::json& unit) {
                              return unit["state"] == "passed";
                          });
    if (!all_done || !rss || !peak || !watcher_rss)
        return failed(cpu_figure, "the station was not idle, or its figures could not be read");
    // 20 ms of CPU over 10 s is 20 / 10000 * 100 = 0.2 %. The stat counters advance in clock
    // ticks, so the finer schedstat times go into the note beside them.
    const double percent = stat_ms[0] / (seconds * 1000) * 100;
    const double reference = stat_ms[1] / (seconds * 1000) * 100;
    note(
        format("idle, %d units: CPU over %.1f s from /proc/PID/stat %.0f ms (listing watcher "
               "%.0f ms), from the threads' schedstat %.1f ms (listing watcher %.1f ms)",
               units, seconds, stat_ms[0], stat_ms[1], sched_ms[0], sched_ms[1]));
    add_row({cpu_figure, format("%.3f %% (%.0f ms)", percent, stat_ms[0]),
             format("listing watcher %.3f %%", reference), percent / reference, "< 1 %",
             percent < 1});
    const double mib = *rss / 1024.0;
    // The ratio compares current memory, while the goal is held against the station's peak.
    add_row({memory_figure, format("%.1f MiB (peak %.1f)", mib, *peak / 1024.0),
             format("listing watcher %.1f MiB", *watcher_rss / 1024.0),
             mib / (*watcher_rss / 1024.0), "< 32 MiB", *peak / 1024.0 < 32});
}

}  // namespace

void figure_station_throughput(const std::string& dir) {
    const std::string file = dir + "/station_128k.hex";
    const std::vector<std::uint8_t> image = random_bytes(station_image_bytes, 2026);
    if (!write_file(file, hex_image_text(image, flash_base)))
        return failed("11 station", "cannot write " + file);
    for (const int units : {1, 4, 8, 16}) {
        const std::string figure = format("11 station --auto, %2d units: units/h / script", units);
        const throughput_run script = run_script(units, file, image);
        // Each count gets its own data directory, because run_station expects exactly `units`
        // rows. Only the 16-unit station goes on to the idle figures.
        const throughput_run station =
            run_station(units, file, image, dir + "/station_" + std::to_string(units), units == 16);
        // 4 units in 24 s make 4 * 3600 / 24 = 600 units an hour.
        const double script_rate = units * 3600 / script.seconds;
        const double station_rate = units * 3600 / station.seconds;
        const std::string reference =
            script.failure.empty() ? format("script %.0f/h (%.2f s)", script_rate, script.seconds)
                                   : "script FAILED";
        if (!station.failure.empty() || !script.failure.empty()) {
            note(figure + ": " + (station.failure.empty() ? "" : "station: " + station.failure) +
                 (script.failure.empty() ? "" : " script: " + script.failure));
            // If either side failed there is no ratio and the goal counts as missed, not as "n/a";
            // a station time that was measured is still shown.
            add_row({figure,
                     station.failure.empty()
                         ? format("%.0f/h (%.2f s)", station_rate, station.seconds)
                         : "FAILED",
                     reference, NAN, ">= 0.97", false});
            continue;
        }
        const double ratio = station_rate / script_rate;
        add_row({figure, format("%.0f/h (%.2f s)", station_rate, station.seconds), reference, ratio,
                 ">= 0.97", ratio >= 0.97});
    }
}
