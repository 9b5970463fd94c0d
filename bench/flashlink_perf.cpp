// flashlink_perf: the program's figures, each as a ratio to a reference measured in the same
// run (the machine is shared, so only same-run ratios mean anything), printed as one table.
// The references are the device's own pauses (a bare 5 ms sleep), the simulated device's own
// round trip, srec_cat on the same CRC, a bare sleep loop, a trivial program linked alike, and
// for the station examples/program-all.sh and the station's bus watcher alone.
// Each figure group lives in a perf_*.cpp of its own; the table in perf_table.cpp.
//
//   flashlink_perf [--gbench-csv FILE] [--repeat N] [--program PATH] [--only FIGURES]
//                  [--soak-seconds N]  (the station soak's length, default 1200)
//                  [--yield-runs N]    (the yield's record, default 1,000,000 runs)
//   flashlink_perf --sleep-loop MS      the bare loop of the idle figure (runs until killed)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "bench_sim.h"
#include "perf_figures.h"
#include "perf_table.h"
#include "scratch_files.h"
#include "station_record_fill.h"

namespace {

using namespace std::chrono_literals;

std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
    std::string csv_path;
    std::string only;  // one figure group alone, for quick looks
    int repeat = 3;
    std::chrono::seconds soak_length = 1200s;
    std::size_t yield_runs = record_runs;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--sleep-loop" && i + 1 < argc) {
            const auto pause = std::chrono::milliseconds(std::atoi(argv[i + 1]));
            for (;;)
                std::this_thread::sleep_for(pause);
        } else if (option == "--gbench-csv" && i + 1 < argc) {
            csv_path = argv[++i];
        } else if (option == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (option == "--program" && i + 1 < argc) {
            use_flashlink_path(argv[++i]);
        } else if (option == "--soak-seconds" && i + 1 < argc) {
            soak_length = std::chrono::seconds(std::max(8, std::atoi(argv[++i])));
        } else if (option == "--yield-runs" && i + 1 < argc) {
            yield_runs = static_cast<std::size_t>(std::max(20, std::atoi(argv[++i])));
        } else if (option == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr,
                         "usage: flashlink_perf [--gbench-csv FILE] [--repeat N] [--program PATH]\n"
                         "                      [--soak-seconds N] [--yield-runs N] [--only "
                         "startup|upg|trace|progress|upl|vrf|idle|scale|station|\n"
                         "                              "
                         "orders|events|record|api|station-scale|soak|stopped|\n"
                         "                              watchers|api-record|yield]\n");
            return 2;
        }
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string dir = make_scratch_folder("flashlink_perf_").string();
    if (dir.empty()) {
        std::fprintf(stderr, "flashlink_perf: no temporary folder\n");
        return 2;
    }

    const std::string load_at_start = load_average();
    auto wanted = [&](const char* name, const char* what) {
        if (!only.empty() && only != name) return false;
        std::fprintf(stderr, "%s...\n", what);
        return true;
    };
    if (wanted("startup", "start-up")) figure_startup(30);
    if (!csv_path.empty() && only.empty()) figure_crc16(csv_path);
    if (wanted("upg", "programming pacing (Upg)")) figure_upg(dir, repeat);
    if (wanted("trace", "recording a trace (Upg with --trace)")) figure_upg_trace(dir, repeat);
    if (wanted("progress", "progress lines (Upg with --progress)"))
        figure_upg_progress(dir, repeat);
    if (wanted("upl", "upload round trips (Upl)")) figure_upl(dir, repeat);
    if (wanted("vrf", "verification compute and memory (Vrf)")) figure_vrf_and_memory(dir, repeat);
    if (wanted("idle", "idle cost (10 s)")) figure_idle(self, 10s);
    if (wanted("scale", "several units at once (1, 4, 8, 16)")) figure_scale(dir);
    if (wanted("station", "the station against program-all.sh (1, 4, 8, 16 units), then idle"))
        figure_station_throughput(dir);
    if (wanted("orders", "a work order's full run against the back end alone (1, 8, 16 units)"))
        figure_station_orders(dir);
    if (wanted("events", "the station's progress events")) figure_station_events(dir);
    if (wanted("record", "the station's record at 1,000,000 runs, on a full and a read-only disk"))
        figure_station_record(dir);
    if (wanted("api", "the station's API under 50 clients")) figure_station_api(dir);
    if (wanted("station-scale", "the station on 32 units against one alone"))
        figure_station_scale(dir);
    if (wanted("soak", "the station's soak of units leaving mid-run"))
        figure_station_soak(dir, soak_length);
    if (wanted("stopped", "the station with a back end stopped for 30 s"))
        figure_station_stopped_back_end(dir);
    if (wanted("watchers", "200 event clients while 8 units program, against one client"))
        figure_station_watchers(dir);
    if (wanted("api-record",
               "the station's API on a record of 1,000,000 runs against an empty one"))
        figure_station_api_record(dir);
    if (wanted("yield", "the line's yield on a large record against one of 10 runs"))
        figure_station_yield(dir, yield_runs);

    note("load average (1, 5, 15 min) " + load_at_start + " at the start, " + load_average() +
         " at the end, on " + std::to_string(std::thread::hardware_concurrency()) + " cores");
    print_table();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return all_goals_met() ? 0 : 1;
}
