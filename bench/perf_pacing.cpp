// Programming pacing: an Upg of 64 KiB against the device's own pauses, with bare 5 ms sleeps
// and a bare client pacing reports on a twin device run alongside.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "bench_sim.h"
#include "intel_hex_writer.h"
#include "perf_common.h"
#include "perf_figures.h"
#include "perf_table.h"
#include "scratch_files.h"
#include "umockdev_host.h"

using namespace std::chrono_literals;

// Each run divides the wall time of one Upg by two references measured during that same run: the
// number of reports times the sampled mean sleep, and the bare client's time per report. The
// medians over the runs are held to 1.02. A setup step, an answer or a bare loop that fails ends
// the function with a "not measured" row, even after earlier runs succeeded.
void figure_upg(const std::string& dir, int repeat) {
    const std::string figure = "1 Upg 64 KiB: wall / (reports x 5 ms sleep)";
    const std::string net_figure = "1b Upg per report / bare write+sleep loop";
    const std::string path = dir + "/upg_64k.hex";
    const std::string text = upg_image_text();
    if (!write_file(path, text)) return failed(figure, "cannot write " + path);

    sim_host_ptr host = host_with_twin();
    if (!host) return failed(figure, "no simulated device");
    const std::optional<device_costs> device = measure_device(*host, 500);
    child_process program = connect_flashlink(*host);
    if (program.pid < 0) return failed(figure, "program did not start");

    std::vector<double> ratios, net_ratios, gaps, paces;
    double wall_ms = 0, sleep_ms = 0;
    std::size_t reports = 0;
    for (int run = 0; run < repeat; ++run) {
        // Emptied before each run so that the count and the gaps taken from sim_written below
        // belong to this run alone.
        sim_clear_record(*host);
        // Alongside: bare 5 ms sleeps, and a bare client writing reports to the twin with a
        // bare 5 ms sleep after each, as many as the program writes.
        sleep_sampler sampler;
        // The first run has no count of its own yet and uses upg_reports; later runs use what the
        // program wrote in the run before.
        child_process bare = start_bare_pacer(*host, reports > 0 ? reports : upg_reports);
        const auto start = child_clock::now();
        send_line(program, "Upg " + path);
        const bool done = try_read_until(program, "Upg|Flash Programmed\n", 120s).has_value();
        // Copied before the wait for the prompt below, which reads from the program again.
        const auto done_at = program.last_read;
        // Finished as soon as the answer is in, so the mean sleep covers the same span as the wall
        // time.
        const double sleep_mean = sampler.finish();
        if (!done || !try_read_until(program, "->", 10s))
            return failed(figure, "no answer: " + pending_output(program));
        const std::optional<bare_pace> paced = read_bare_pace(bare);
        if (!paced) return failed(net_figure, "the bare pacing loop failed");
        const double pace_ms = paced->pace_ms;
        const auto wire = sim_written(*host, 0);
        const std::size_t written = wire.size();
        // n reports give n - 1 gaps, so the index starts at 1; the gaps of all runs are pooled.
        for (std::size_t i = 1; i < wire.size(); ++i)
            gaps.push_back(millis(wire[i].time - wire[i - 1].time).count());
        const double wall = millis(done_at - start).count();
        // For example, 5110 ms for 1000 reports at a mean sleep of 5.06 ms gives 5110 / 5060 =
        // 1.010, which meets the goal.
        ratios.push_back(wall / (static_cast<double>(written) * sleep_mean));
        // The bare pace includes the write as well as the sleep, so this ratio leaves out the cost
        // of the bus.
        net_ratios.push_back(wall / static_cast<double>(written) / pace_ms);
        paces.push_back(pace_ms);
        // Means over the runs, for display; the ratio is a median, so the printed columns need not
        // divide to exactly the printed ratio.
        wall_ms += wall / repeat;
        sleep_ms += sleep_mean / repeat;
        reports = written;
    }
    // The device must hold the image, or the pacing figure means nothing.
    const bool same = flash_holds(*host, 0, upg_image());
    // The rows are still added with their ratios, but neither can meet its goal.
    if (!same) note("the device's flash does not hold the programmed image");
    note(format("Upg: %zu records, %zu reports written (erase included), %d run(s)",
                hex_record_count(text), reports, repeat));
    double gap_sum = 0;
    for (const double gap : gaps)
        gap_sum += gap;
    note(format(
        "Upg: reports reach the device %.4f ms apart (mean; median %.4f), a bare "
        "write to it takes %.1f us",
        gap_sum / static_cast<double>(gaps.size()), median(gaps), device ? device->write_us : NAN));
    const double ratio = median(ratios);
    add_row({figure, format("%.3f s, %zu reports", wall_ms / 1000, reports),
             format("%.4f ms sleep", sleep_ms), ratio, "<= 1.02", ratio <= 1.02 && same});
    const double net = median(net_ratios);
    add_row({net_figure, format("%.4f ms", wall_ms / static_cast<double>(reports)),
             format("bare loop %.4f ms", median(paces)), net, "<= 1.02", net <= 1.02 && same});
}
