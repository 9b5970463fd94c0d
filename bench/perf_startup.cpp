// Start-up: from exec to the banner, against a trivial program linked alike.
#include <string>
#include <vector>

#include "bench_sim.h"
#include "perf_common.h"
#include "perf_figures.h"
#include "perf_table.h"

using namespace std::chrono_literals;

// Compares the medians of the two programs' times, each taken from before the process starts to
// the last read that brought the banner.
void figure_startup(int runs) {
    const std::string figure = "7 start-up: exec to banner / trivial program";
    std::vector<double> program_ms, trivial_ms;
    for (int run = 0; run < runs; ++run) {
        // The programs alternate within a run, so a drift in the machine's load touches both.
        for (const bool trivial : {false, true}) {
            const auto start = child_clock::now();
            child_process child = start_process({trivial ? trivial_path() : flashlink_path()});
            // Both programs must print this same text; one miss within 10 s abandons the figure.
            const auto seen = try_read_until(child, "Brantix App \n", 10s);
            if (!seen) return failed(figure, "no banner");
            (trivial ? trivial_ms : program_ms).push_back(millis(child.last_read - start).count());
        }
    }
    const double ms = median(program_ms);
    const double reference = median(trivial_ms);
    // 3 ms against 2 ms gives 1.5, which still passes.
    add_row({figure, format("%.3f ms", ms), format("trivial %.3f ms", reference), ms / reference,
             "<= 1.5", ms / reference <= 1.5});
}
