// Several units at once: N devices, each programmed with the same image by its own flashlink,
// all started together, against one unit alone in the same run.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench_sim.h"
#include "perf_common.h"
#include "perf_figures.h"
#include "perf_table.h"
#include "process_stats.h"
#include "scratch_files.h"
#include "umockdev_host.h"

namespace {

using namespace std::chrono_literals;

// One run of `units` devices, each programmed with the image by its own flashlink (held to its
// unit by --port), all started together; a bare client paces reports on a twin alongside.
struct scale_run {
    std::vector<double> wall_ms;  // each unit's Upg, from the command to its answer
    double cpu_ns_per_report = NAN;
    double bare_pace_ms = NAN;
    double bare_write_us = NAN;  // the bare client's write alone: the simulated bus's share
    bool flash_right = false;
    std::string failure;
};

scale_run run_units(int units, const std::string& path, const std::vector<std::uint8_t>& image) {
    scale_run result;
    const auto fail = [&](const std::string& why) {
        result.failure = why;
        return result;
    };
    sim_host_ptr host = sim_host_start();
    if (!host) return fail("no simulated device");
    for (int i = 0; i < units; ++i) {
        if (sim_plug(*host, sim_setup(sim_mode::bootloader)) != i)
            return fail("cannot plug unit " + std::to_string(i + 1));
    }
    if (sim_plug(*host, sim_setup(sim_mode::bootloader, twin_product)) != units)
        return fail("cannot plug the twin");

    std::vector<child_process> programs;
    for (int i = 0; i < units; ++i) {
        // Device i sits on port 1-(i+1) unless its setup names another.
        programs.push_back(
            start_flashlink_on(*host, {"b", "--port", "1-" + std::to_string(i + 1)}));
        if (programs.back().pid < 0 || !try_read_until(programs.back(), "->", 30s))
            return fail("unit " + std::to_string(i + 1) + " did not connect");
    }
    std::vector<std::uint64_t> cpu_before;
    for (const child_process& program : programs)
        cpu_before.push_back(process_cpu_ns(program.pid).value_or(0));
    child_process bare = start_bare_pacer(*host, upg_reports);
    std::vector<child_clock::time_point> starts;
    for (child_process& program : programs) {
        starts.push_back(child_clock::now());
        send_line(program, "Upg " + path);
    }
    std::uint64_t cpu_ns = 0;
    for (std::size_t i = 0; i < programs.size(); ++i) {
        child_process& program = programs[i];
        if (!try_read_until(program, "Upg|Flash Programmed\n", 300s))
            return fail("unit " + std::to_string(i + 1) + " did not finish");
        result.wall_ms.push_back(millis(program.last_read - starts[i]).count());
        try_read_until(program, "->", 10s);
        cpu_ns += process_cpu_ns(program.pid).value_or(0) - cpu_before[i];
    }
    if (const std::optional<bare_pace> paced = read_bare_pace(bare)) {
        result.bare_pace_ms = paced->pace_ms;
        result.bare_write_us = paced->write_us;
    }
    std::size_t reports = 0;
    result.flash_right = true;
    for (int i = 0; i < units; ++i) {
        reports += sim_written(*host, i).size();
        result.flash_right = result.flash_right && flash_holds(*host, i, image);
    }
    result.cpu_ns_per_report = static_cast<double>(cpu_ns) / static_cast<double>(reports);
    for (child_process& program : programs)
        close_flashlink(program);
    stop_child(bare);
    return result;
}

}  // namespace

// The slowest of N units against one unit alone, in the same run: up to 8 units the bus and the
// program must keep each unit's pacing; 16 is reported.
void figure_scale(const std::string& dir) {
    const std::string path = dir + "/scale_64k.hex";
    if (!write_file(path, upg_image_text()))
        return failed("9 units at once", "cannot write " + path);
    const std::vector<std::uint8_t> image = upg_image();
    double single_ms = NAN;
    for (const int units : {1, 4, 8, 16}) {
        const std::string figure =
            format("9 Upg 64 KiB, %2d units at once: slowest / 1 unit", units);
        const scale_run run = run_units(units, path, image);
        if (!run.failure.empty()) {
            failed(figure, run.failure);
            continue;
        }
        const double slowest = *std::max_element(run.wall_ms.begin(), run.wall_ms.end());
        if (units == 1) single_ms = slowest;
        const double ratio = slowest / single_ms;
        note(format(
            "%d unit(s): Upg %.3f s (slowest) %.3f s (median), %.1f us CPU per report, "
            "bare client alongside %.4f ms per report (5 ms sleep + write, the write %.0f us), "
            "flash %s",
            units, slowest / 1000, median(run.wall_ms) / 1000, run.cpu_ns_per_report / 1000,
            run.bare_pace_ms, run.bare_write_us,
            run.flash_right ? "right on every unit" : "WRONG on some unit"));
        const bool goal_applies = units <= 8;
        add_row({figure, format("%.3f s", slowest / 1000),
                 format("1 unit %.3f s", single_ms / 1000), ratio,
                 goal_applies ? "<= 1.05" : "reported",
                 goal_applies ? std::optional<bool>(ratio <= 1.05 && run.flash_right)
                              : std::optional<bool>(run.flash_right)});
    }
}
