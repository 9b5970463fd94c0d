// flashlink_pause_bench.exe: the 5 ms pause after each report (pause_for), as the Windows build
// makes it, timed with the steady clock (QueryPerformanceCounter). Prints one row in the layout
// of flashlink_perf's table: the pause under the fine timer period the program asks for, against
// the same pause under the period the process started with. Run on Windows itself, or under
// Wine by scripts/bench.sh (where both periods are Linux timers, so the row only shows that the
// build's pauses hold their length). Nothing is asserted.
//
//   flashlink_pause_bench.exe [PAUSES]     PAUSES per run (default 400)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bootlink.h"
#include "console.h"

namespace {

using millis = std::chrono::duration<double, std::milli>;

struct pause_figures {
    double mean = 0;
    double shortest = 0;
    double longest = 0;
};

pause_figures time_pauses(int count) {
    std::vector<double> lengths;
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        pause_for(report_pause);
        lengths.push_back(millis(std::chrono::steady_clock::now() - start).count());
    }
    pause_figures figures;
    for (const double length : lengths)
        figures.mean += length;
    figures.mean /= static_cast<double>(lengths.size());
    figures.shortest = *std::min_element(lengths.begin(), lengths.end());
    figures.longest = *std::max_element(lengths.begin(), lengths.end());
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 400;
    const pause_figures usual = time_pauses(count);  // the period the process started with
    begin_fine_timer_period();
    const pause_figures fine = time_pauses(count);
    end_fine_timer_period();

    const double asked = millis(report_pause).count();
    char measured[64];
    char reference[64];
    std::snprintf(measured, sizeof measured, "%.3f ms (%.3f to %.3f)", fine.mean, fine.shortest,
                  fine.longest);
    std::snprintf(reference, sizeof reference, "start period %.3f ms", usual.mean);
    // Goal: never shorter than asked, and at most one 1 ms tick longer on average.
    const bool met = fine.shortest >= asked && fine.mean <= asked + 1.0;
    std::printf("%-48s %-26s %-30s %7.3f  %-12s %s\n",
                "10 Windows: 5 ms pause (fine period) / 5 ms", measured, reference,
                fine.mean / asked, ">=1, <=1.2", met ? "yes" : "NO");
    return 0;
}
