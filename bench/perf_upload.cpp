// Upload round trips: an Upl (125 requests, each a 5 ms pause and a round trip) against bare
// 5 ms sleeps taken meanwhile and the simulated device's own round trip.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "bench_sim.h"
#include "perf_common.h"
#include "perf_figures.h"
#include "perf_table.h"
#include "umockdev_host.h"

using namespace std::chrono_literals;

namespace {
constexpr int upl_requests = 125;
}

void figure_upl(const std::string& dir, int repeat) {
    const std::string figure = "2 Upl: wall / 125 x (5 ms sleep + device RTT)";
    sim_host_ptr host = host_with_twin();
    if (!host) return failed(figure, "no simulated device");
    const std::optional<device_costs> before = measure_device(*host, 500);

    std::vector<double> ratios, walls, sleeps;
    {
        child_process program = connect_flashlink(*host);
        if (program.pid < 0) return failed(figure, "program did not start");
        for (int run = 0; run < repeat; ++run) {
            const std::string path = dir + "/upl_" + std::to_string(run) + ".bin";
            sleep_sampler sampler;
            const auto start = child_clock::now();
            send_line(program, "Upl " + path);
            const bool done = try_read_until(program, "Upl|OK\n", 60s).has_value();
            // Copied before the wait for the prompt below, which reads on from the program; the
            // wall time ends with the upload's own answer.
            const auto done_at = program.last_read;
            sleeps.push_back(sampler.finish());
            if (!done || !try_read_until(program, "->", 10s))
                return failed(figure, "no answer: " + pending_output(program));
            walls.push_back(millis(done_at - start).count());
            // With an error_code, a missing file gives the largest uintmax_t instead of an
            // exception, so it gets the note too. The row's verdict does not depend on it.
            std::error_code error;
            if (std::filesystem::file_size(path, error) != 805) note("Upl: file is not 805 bytes");
        }
    }
    const std::optional<device_costs> after = measure_device(*host, 500);
    if (!before || !after) return failed(figure, "round trip reference failed");
    // Averages both references and turns microseconds into milliseconds: 90 and 110 give 0.1 ms.
    const double rtt_ms = (before->round_trip_us + after->round_trip_us) / 2 / 1000;
    for (std::size_t i = 0; i < walls.size(); ++i)
        ratios.push_back(walls[i] / (upl_requests * (sleeps[i] + rtt_ms)));
    note(format("Upl: device round trip %.1f us before, %.1f us after", before->round_trip_us,
                after->round_trip_us));
    const double ratio = median(ratios);
    // The ratio is the median of the per-run ratios, so it can differ from the quotient of the two
    // medians shown.
    add_row({figure, format("%.1f ms", median(walls)),
             format("125 x (%.4f + %.4f) ms", median(sleeps), rtt_ms), ratio, "<= 1.03",
             ratio <= 1.03});
}
