// Row 19: a full work-order run on 1, 8 and 16 simulated units (program, reboot, the version
// checked in main mode, a data file sent, the unit read back), the station in auto mode under
// the active order against the back end doing the same steps alone: per unit one
// `flashlink --port PORT b` (Upg, Vrf, Red, Rbt) and then one `flashlink --port PORT m` (Red,
// Dow, Upl), every unit at once, in the same run.
#include <signal.h>

#include <algorithm>
#include <string>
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

// As row 11's image: a realistic size that keeps the six runs to a few minutes.
constexpr std::size_t order_image_bytes = 128 * 1024;
// The same limit bounds both sides: the wait for the shell in run_alone and the wait for the
// run-end events in run_station.
constexpr auto order_run_limit = 600s;

// One side's result at one unit count. The seconds count only while failure is empty; they start
// as NAN so that a run that was never timed can't be taken for one of 0 s.
struct order_run {
    double seconds = NAN;
    std::string failure;
};

// Null when the host does not start or a unit lands on another index than the one asked for.
// run_alone builds its port names 1-1, 1-2 and so on from the unit count alone, so the units have
// to be plugged in order and without a gap.
sim_host_ptr bootloader_units(int units) {
    sim_host_ptr host = sim_host_start();
    for (int i = 0; host && i < units; ++i)
        if (sim_plug(*host, sim_setup(sim_mode::bootloader)) != i) return nullptr;
    return host;
}

// The back end alone: each unit's two sessions back to back, every unit at once.
order_run run_alone(int units, const std::string& dir) {
    order_run run;
    sim_host_ptr host = bootloader_units(units);
    if (!host) return {NAN, "cannot plug the units"};
    // The file names in the script are relative, so the cd must succeed before anything else runs.
    std::string script = "cd '" + dir + "' || exit 1\n";
    // One background subshell per unit. The second session starts only when the first exits with
    // 0, so a unit that fails early leaves an empty done file, while one that gets as far as a bad
    // Upl leaves a 0 from grep -c.
    for (int i = 1; i <= units; ++i) {
        const std::string port = "1-" + std::to_string(i);
        script +=
            "( printf 'Upg order.hex\\nVrf order.hex\\nRed\\nRbt\\n666\\n' | \"$FLASHLINK\" "
            "--port " +
            port + " b >/dev/null 2>&1 && printf 'Red\\nDow order.bin\\nUpl back-" + port +
            ".bin\\n666\\n' | \"$FLASHLINK\" --port " + port + " m | grep -c 'Upl|OK' ) > done-" +
            port + " &\n";
    }
    // A bare wait returns 0 whatever became of the subshells, so the shell's exit status says
    // nothing about the units; the printed done files do.
    script += "wait\ncat done-*\n";
    std::vector<std::string> environment = sim_child_environment(*host);
    environment.push_back("FLASHLINK=" + flashlink_path());
    const auto start = child_clock::now();
    child_process shell =
        start_process({"bash", "-c", script}, environment, child_errors::captured);
    const std::optional<int> status = wait_exit(shell, order_run_limit);
    run.seconds = std::chrono::duration<double>(child_clock::now() - start).count();
    // Each good unit prints a line holding 1, so 8 good units give eight of them. Ports must stay
    // out of this output, since the 1 in a port name would be counted too.
    const auto read_back = std::count(shell.output.begin(), shell.output.end(), '1');
    // A missing status compares unequal to 0 as well, so it fails the run and is printed as -1.
    if (status != 0 || read_back != units)
        run.failure = format("exit status %d, %d of %d units read back", status.value_or(-1),
                             static_cast<int>(read_back), units);
    stop_child(shell);
    std::error_code ignored;
    // cat done-* takes whatever lies in the folder, so a file left here would be counted by a
    // later run with fewer units. A unit that failed may have no read-back file; removing a
    // missing file is no error.
    for (int i = 1; i <= units; ++i) {
        std::filesystem::remove(dir + "/done-1-" + std::to_string(i), ignored);
        std::filesystem::remove(dir + "/back-1-" + std::to_string(i) + ".bin", ignored);
    }
    return run;
}

// The station under an order of `units` units with a data file and read-back, from auto mode on
// to the last run's end.
order_run run_station(int units, const std::string& dir, const std::string& data) {
    order_run run;
    sim_host_ptr host = bootloader_units(units);
    if (!host) return {NAN, "cannot plug the units"};
    std::string error;
    // Started without --auto: the units are plugged already, and no run may begin before the order
    // is active and the clock is started.
    std::optional<running_station> station = start_station(
        *host, dir + "/station_" + std::to_string(units),
        {"--firmware", dir + "/order.hex", "--flashlink", flashlink_path()}, {}, error);
    if (!station) return {NAN, error};
    // Each return from here on calls this first, so that the station does not outlive its run.
    const auto cleanup = [&] {
        ::kill(station->process.pid, SIGTERM);
        wait_exit(station->process, 20s);
    };
    const nlohmann::json job = station_get(*station, "/api/firmware");
    int status = 0;
    const nlohmann::json stored =
        station_post_json(*station, "/api/data?name=order.bin", data, status);
    if (status != 200 || !job.is_object() || !stored.is_object()) {
        cleanup();
        return {NAN, "the firmware or the data file was not taken"};
    }
    // The order names its firmware and its data file by the sha256 the station answered with, not
    // by their file names.
    const nlohmann::json order{{"number", "WO-BENCH-" + std::to_string(units)},
                               {"firmware", job["sha256"]},
                               {"quantity", units},
                               {"data", stored["sha256"]},
                               {"readback", true}};
    const nlohmann::json made = station_post_json(*station, "/api/orders", order.dump(), status);
    // The activation is posted inside the condition, and only after the status and the object were
    // checked, because its path is built from the new order's id.
    if (status != 201 || !made.is_object() ||
        station_post(*station, "/api/orders/" + made["id"].get<std::string>() + "/activate", "") !=
            200) {
        cleanup();
        return {NAN, "the order was not made and activated"};
    }
    {
        // The inner block ends the recorder's life before cleanup stops the station it listens to.
        event_recorder recorder(station->port);
        std::this_thread::sleep_for(200ms);  // subscribed before the runs start
        // The clock starts before the request, so the station's time to take up auto mode counts
        // against it, as the start of the shell does in run_alone.
        const auto start = child_clock::now();
        station_post(*station, "/api/auto", R"({"on": true})");
        // A failed run sends its run-end too, so this tells only that the work is over; the rows
        // read below tell whether it was good.
        const auto ended = [&](const std::vector<station_event>& events) {
            return std::count_if(events.begin(), events.end(), [](const station_event& event) {
                       return event.name == "run-end";
                   }) >= units;
        };
        const bool all_ended = recorder.wait_for(ended, order_run_limit);
        // The time is that of the last event's arrival, so what wait_for needs to notice it is not
        // in the figure.
        const std::vector<station_event> ends = events_named(recorder.events(), "run-end");
        if (!ends.empty())
            run.seconds = std::chrono::duration<double>(ends.back().arrived - start).count();
        const nlohmann::json rows = station_get(*station, "/api/runs?limit=1000");
        const auto passed =
            rows.is_array()
                ? std::count_if(rows.begin(), rows.end(),
                                [](const nlohmann::json& row) {
                                    // A run without a read-back did less than the back end alone
                                    // did, and its time would not compare.
                                    return row["result"] == "passed" &&
                                           !row["readback_sha256"].get<std::string>().empty();
                                })
                : 0;
        if (!all_ended || passed != units)
            run.failure = format("%d of %d rows passed with a read-back file",
                                 static_cast<int>(passed), units);
    }
    cleanup();
    return run;
}

}  // namespace

void figure_station_orders(const std::string& dir) {
    const std::vector<std::uint8_t> image = random_bytes(order_image_bytes, 2027);
    const std::vector<std::uint8_t> data_bytes = random_bytes(1000, 19);
    // Built from a pair of iterators, so bytes of value 0 stay in it. The same string becomes
    // order.bin for the back end and the POST body for the station.
    const std::string data(data_bytes.begin(), data_bytes.end());
    if (!write_file(dir + "/order.hex", hex_image_text(image, flash_base)) ||
        !write_file(dir + "/order.bin", data))
        return failed("19 station order", "cannot write the order's files in " + dir);
    // The two sides run one after the other, each on a simulated host of its own, so neither loads
    // the other. A failure at one unit count still leaves the other counts their rows.
    for (const int units : {1, 8, 16}) {
        const std::string figure =
            format("19 station order, %2d units: units/h / back end alone", units);
        const order_run alone = run_alone(units, dir);
        const order_run station = run_station(units, dir, data);
        if (!alone.failure.empty() || !station.failure.empty()) {
            note(figure + ": " + (station.failure.empty() ? "" : "station: " + station.failure) +
                 (alone.failure.empty() ? "" : " alone: " + alone.failure));
            add_row({figure, "FAILED", "", NAN, ">= 0.95", false});
            continue;
        }
        // Units per hour: 8 units in 60 s are 480/h, in 63 s about 457/h. With the back end alone
        // at 60 s, a station at 63 s gives 0.952 and meets the bound, and one at 64 s gives 0.9375
        // and does not.
        const double station_rate = units * 3600 / station.seconds;
        const double alone_rate = units * 3600 / alone.seconds;
        const double ratio = station_rate / alone_rate;
        add_row({figure, format("%.0f/h (%.2f s)", station_rate, station.seconds),
                 format("alone %.0f/h (%.2f s)", alone_rate, alone.seconds), ratio, ">= 0.95",
                 ratio >= 0.95});
    }
}
