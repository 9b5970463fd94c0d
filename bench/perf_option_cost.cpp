// What an option costs the pacing: the same Upg of 64 KiB by a program started without and with
// the option, one after the other in each run, on one device (--trace and --progress).
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "bench_sim.h"
#include "perf_common.h"
#include "perf_figures.h"
#include "perf_table.h"
#include "scratch_files.h"
#include "umockdev_host.h"

namespace {

using namespace std::chrono_literals;

// One Upg of `path` by a program started with `extra` arguments on the host's first device: the
// wall from the command to "Upg|Flash Programmed", and its standard error (with `errors`
// captured). None when it failed.
struct upg_run {
    double wall_ms = 0;
    std::string errors;
};
std::optional<upg_run> run_upg(const sim_host& host, const std::string& path,
                               const std::vector<std::string>& extra, child_errors errors) {
    std::vector<std::string> arguments = extra;
    arguments.push_back("b");
    child_process program = start_flashlink_on(host, arguments, errors);
    if (program.pid < 0 || !try_read_until(program, "->", 10s)) return std::nullopt;
    const auto start = child_clock::now();
    send_line(program, "Upg " + path);
    const bool done = try_read_until(program, "Upg|Flash Programmed\n", 120s).has_value();
    const auto done_at = program.last_read;
    close_flashlink(program);
    if (!done) return std::nullopt;
    return upg_run{millis(done_at - start).count(), program.errors};
}

// The same Upg of 64 KiB without and with `extra`, one after the other in each run, on one
// device: the median of the walls' ratios, the mean walls, and the standard error of the last
// run with `extra` (when `errors` are captured).
struct upg_comparison {
    double ratio = NAN;
    double plain_ms = 0;
    double with_ms = 0;
    std::string errors;
};
std::optional<upg_comparison> compare_upg(const std::string& dir, int repeat,
                                          const std::vector<std::string>& extra,
                                          child_errors errors = child_errors::inherited) {
    const std::string path = dir + "/upg_compare_64k.hex";
    if (!write_file(path, upg_image_text())) return std::nullopt;
    sim_host_ptr host = sim_host_start();
    if (!host || sim_plug(*host, sim_setup(sim_mode::bootloader)) != 0) return std::nullopt;
    upg_comparison comparison;
    std::vector<double> ratios;
    for (int run = 0; run < repeat; ++run) {
        const auto plain = run_upg(*host, path, {}, errors);
        const auto with = run_upg(*host, path, extra, errors);
        if (!plain || !with) return std::nullopt;
        ratios.push_back(with->wall_ms / plain->wall_ms);
        comparison.plain_ms += plain->wall_ms / repeat;
        comparison.with_ms += with->wall_ms / repeat;
        comparison.errors = with->errors;
    }
    comparison.ratio = median(ratios);
    return comparison;
}

}  // namespace

// Also the size of the trace of the traced session.
void figure_upg_trace(const std::string& dir, int repeat) {
    const std::string figure = "8 Upg 64 KiB with --trace / without";
    const std::string trace_path = dir + "/upg.trace";
    const auto comparison = compare_upg(dir, repeat, {"--trace", trace_path});
    if (!comparison) return failed(figure, "an Upg did not end");
    std::error_code error;
    const auto size = std::filesystem::file_size(trace_path, error);
    note(
        format("Upg with --trace: the session's trace (connect, Upg of 64 KiB, close) holds "
               "%.2f MiB",
               error ? NAN : static_cast<double>(size) / (1024.0 * 1024.0)));
    add_row({figure, format("%.3f s", comparison->with_ms / 1000),
             format("without %.3f s", comparison->plain_ms / 1000), comparison->ratio, "<= 1.01",
             comparison->ratio <= 1.01});
}

// The program's standard error is read as a front end reads it, and the progress lines counted.
void figure_upg_progress(const std::string& dir, int repeat) {
    const std::string figure = "1c Upg 64 KiB with --progress / without";
    const auto comparison = compare_upg(dir, repeat, {"--progress"}, child_errors::captured);
    if (!comparison) return failed(figure, "an Upg did not end");
    std::size_t lines = 0;
    for (std::size_t at = 0;
         (at = comparison->errors.find("progress Upg ", at)) != std::string::npos; ++at)
        ++lines;
    note(format("Upg with --progress: %zu progress lines in the last run", lines));
    add_row({figure, format("%.3f s, %zu lines", comparison->with_ms / 1000, lines),
             format("without %.3f s", comparison->plain_ms / 1000), comparison->ratio, "<= 1.01",
             comparison->ratio <= 1.01 && lines > 0});
}
