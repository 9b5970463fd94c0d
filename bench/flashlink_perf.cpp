// flashlink_perf: the program's figures, each as a ratio to a reference measured in the same
// run (the machine is shared, so only same-run ratios mean anything), printed as one table.
// The references are the device's own pauses (a bare 5 ms sleep), the simulated device's own
// round trip, srec_cat on the same CRC, a bare sleep loop, and a trivial program linked alike.
//
//   flashlink_perf [--gbench-csv FILE] [--repeat N] [--program PATH] [--only FIGURES]
//   flashlink_perf --sleep-loop MS      the bare loop of the idle figure (runs until killed)
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_sim.h"
#include "byte_patterns.h"
#include "intel_hex_writer.h"
#include "process_stats.h"
#include "scratch_files.h"
#include "umockdev_host.h"

namespace {

using namespace std::chrono_literals;
using millis = std::chrono::duration<double, std::milli>;

constexpr std::uint32_t flash_base = 0x9D000000;
constexpr std::size_t upg_image_bytes = 64 * 1024;
// Reports of that image: the erase, then 410 frames of ten 21-byte records in 4 reports each.
constexpr std::size_t upg_reports = 1640;
constexpr std::size_t vrf_image_bytes = 1024 * 1024;
constexpr int upl_requests = 125;
constexpr auto report_pause = 5ms;

// One line of the table.
struct row {
    std::string figure;
    std::string measured;
    std::string reference;
    double ratio = NAN;
    std::string goal;
    std::optional<bool> met;  // nothing: the figure could not be measured
};

std::vector<row> table;
std::vector<std::string> notes;

std::string format(const char* pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof(text), pattern, values...);
    return text;
}

void note(const std::string& text) {
    notes.push_back(text);
    std::fprintf(stderr, "  %s\n", text.c_str());
}

void failed(const std::string& figure, const std::string& why) {
    table.push_back({figure, "not measured", "", NAN, "", std::nullopt});
    note(figure + ": " + why);
}

double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Times bare 5 ms sleeps on a thread of its own for as long as it lives, alongside whatever
// the program does meanwhile: the reference pause under the same conditions.
struct sleep_sampler {
    std::atomic<bool> stop{false};
    double total_ms = 0;
    int count = 0;
    std::thread thread;

    sleep_sampler() {
        thread = std::thread([this] {
            while (!stop) {
                const auto start = child_clock::now();
                std::this_thread::sleep_for(report_pause);
                total_ms += millis(child_clock::now() - start).count();
                ++count;
            }
        });
    }
    // Mean of the sleeps so far; ends the sampling.
    double finish() {
        stop = true;
        if (thread.joinable()) thread.join();
        return count > 0 ? total_ms / count : NAN;
    }
    ~sleep_sampler() { finish(); }
};

// The twin device: plugged beside the program's own, for the bare clients run alongside.
constexpr std::uint16_t twin_product = 0xF374;

// What a bare client pays the simulated device: a write alone, and a write and its answer.
struct device_costs {
    double write_us = 0;
    double round_trip_us = 0;
};

std::optional<device_costs> measure_device(const sim_host& host, int count) {
    child_process probe = start_process(
        {device_probe_path(), "costs", std::to_string(count), std::to_string(twin_product)},
        sim_child_environment(host));
    const auto seen = try_read_until(probe, "\n", 60s);
    if (!seen) return std::nullopt;
    device_costs costs;
    if (std::sscanf(seen->c_str(), "write_us %lf round_trip_us %lf", &costs.write_us,
                    &costs.round_trip_us) != 2) {
        return std::nullopt;
    }
    return costs;
}

// Plugs the program's device (first in the enumeration, so the one it opens) and the twin.
sim_host_ptr host_with_twin() {
    sim_host_ptr host = sim_host_start();
    if (!host || sim_plug(*host, sim_setup(sim_mode::bootloader)) != 0 ||
        sim_plug(*host, sim_setup(sim_mode::bootloader, twin_product)) != 1) {
        return nullptr;
    }
    return host;
}

// ---- programming pacing ----------------------------------------------------------------------
void figure_upg(const std::string& dir, int repeat) {
    const std::string figure = "1 Upg 64 KiB: wall / (reports x 5 ms sleep)";
    const std::string net_figure = "1b Upg per report / bare write+sleep loop";
    const std::string path = dir + "/upg_64k.hex";
    const std::string text = hex_image_text(random_bytes(upg_image_bytes), flash_base);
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
        sim_clear_record(*host);
        // Alongside: bare 5 ms sleeps, and a bare client writing reports to the twin with a
        // bare 5 ms sleep after each, as many as the program writes.
        sleep_sampler sampler;
        child_process bare = start_process(
            {device_probe_path(), "pace", std::to_string(reports > 0 ? reports : upg_reports),
             std::to_string(twin_product)},
            sim_child_environment(*host));
        const auto start = child_clock::now();
        send_line(program, "Upg " + path);
        const bool done = try_read_until(program, "Upg|Flash Programmed\n", 120s).has_value();
        const auto done_at = program.last_read;
        const double sleep_mean = sampler.finish();
        if (!done || !try_read_until(program, "->", 10s))
            return failed(figure, "no answer: " + pending_output(program));
        double pace_ms = NAN;
        const auto paced = try_read_until(bare, "\n", 60s);
        if (!paced || std::sscanf(paced->c_str(), "pace_ms %lf", &pace_ms) != 1)
            return failed(net_figure, "the bare pacing loop failed");
        const auto wire = sim_written(*host, 0);
        const std::size_t written = wire.size();
        for (std::size_t i = 1; i < wire.size(); ++i)
            gaps.push_back(millis(wire[i].time - wire[i - 1].time).count());
        const double wall = millis(done_at - start).count();
        ratios.push_back(wall / (static_cast<double>(written) * sleep_mean));
        net_ratios.push_back(wall / static_cast<double>(written) / pace_ms);
        paces.push_back(pace_ms);
        wall_ms += wall / repeat;
        sleep_ms += sleep_mean / repeat;
        reports = written;
    }
    // The device must hold the image, or the pacing figure means nothing.
    const std::vector<std::uint8_t> image = random_bytes(upg_image_bytes);
    bool same = false;
    sim_with_model(*host, 0, [&](device_model& model) {
        same = std::equal(image.begin(), image.end(), model.flash.begin());
    });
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
    table.push_back({figure, format("%.3f s, %zu reports", wall_ms / 1000, reports),
                     format("%.4f ms sleep", sleep_ms), ratio, "<= 1.02", ratio <= 1.02 && same});
    const double net = median(net_ratios);
    table.push_back({net_figure, format("%.4f ms", wall_ms / static_cast<double>(reports)),
                     format("bare loop %.4f ms", median(paces)), net, "<= 1.02",
                     net <= 1.02 && same});
}

// ---- what an option costs the pacing ---------------------------------------------------------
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
    send_line(program, "666");
    try_read_until(program, "Closing Device\n", 10s);
    stop_child(program);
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
    if (!write_file(path, hex_image_text(random_bytes(upg_image_bytes), flash_base)))
        return std::nullopt;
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

// ---- recording a trace -----------------------------------------------------------------------
// Upg with --trace against without. Also the size of the trace of the traced session.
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
    table.push_back({figure, format("%.3f s", comparison->with_ms / 1000),
                     format("without %.3f s", comparison->plain_ms / 1000), comparison->ratio,
                     "<= 1.01", comparison->ratio <= 1.01});
}

// ---- progress lines --------------------------------------------------------------------------
// Upg with --progress against without; the program's standard error is read as a front end
// reads it, and the progress lines counted.
void figure_upg_progress(const std::string& dir, int repeat) {
    const std::string figure = "1c Upg 64 KiB with --progress / without";
    const auto comparison = compare_upg(dir, repeat, {"--progress"}, child_errors::captured);
    if (!comparison) return failed(figure, "an Upg did not end");
    std::size_t lines = 0;
    for (std::size_t at = 0;
         (at = comparison->errors.find("progress Upg ", at)) != std::string::npos; ++at)
        ++lines;
    note(format("Upg with --progress: %zu progress lines in the last run", lines));
    table.push_back({figure, format("%.3f s, %zu lines", comparison->with_ms / 1000, lines),
                     format("without %.3f s", comparison->plain_ms / 1000), comparison->ratio,
                     "<= 1.01", comparison->ratio <= 1.01 && lines > 0});
}

// ---- several units at once -------------------------------------------------------------------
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
    child_process bare = start_process(
        {device_probe_path(), "pace", std::to_string(upg_reports), std::to_string(twin_product)},
        sim_child_environment(*host));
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
    const auto paced = try_read_until(bare, "\n", 60s);
    if (paced)
        std::sscanf(paced->c_str(), "pace_ms %lf write_us %lf", &result.bare_pace_ms,
                    &result.bare_write_us);
    std::size_t reports = 0;
    result.flash_right = true;
    for (int i = 0; i < units; ++i) {
        reports += sim_written(*host, i).size();
        sim_with_model(*host, i, [&](device_model& model) {
            result.flash_right =
                result.flash_right && std::equal(image.begin(), image.end(), model.flash.begin());
        });
    }
    result.cpu_ns_per_report = static_cast<double>(cpu_ns) / static_cast<double>(reports);
    for (child_process& program : programs) {
        send_line(program, "666");
        try_read_until(program, "Closing Device\n", 10s);
        stop_child(program);
    }
    stop_child(bare);
    return result;
}

// The slowest of N units against one unit alone, in the same run: up to 8 units the bus and the
// program must keep each unit's pacing; 16 is reported.
void figure_scale(const std::string& dir) {
    const std::string path = dir + "/scale_64k.hex";
    if (!write_file(path, hex_image_text(random_bytes(upg_image_bytes), flash_base)))
        return failed("9 units at once", "cannot write " + path);
    const std::vector<std::uint8_t> image = random_bytes(upg_image_bytes);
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
        table.push_back({figure, format("%.3f s", slowest / 1000),
                         format("1 unit %.3f s", single_ms / 1000), ratio,
                         goal_applies ? "<= 1.05" : "reported",
                         goal_applies ? std::optional<bool>(ratio <= 1.05 && run.flash_right)
                                      : std::optional<bool>(run.flash_right)});
    }
}

// ---- upload round trips ----------------------------------------------------------------------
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
            const auto done_at = program.last_read;
            sleeps.push_back(sampler.finish());
            if (!done || !try_read_until(program, "->", 10s))
                return failed(figure, "no answer: " + pending_output(program));
            walls.push_back(millis(done_at - start).count());
            std::error_code error;
            if (std::filesystem::file_size(path, error) != 805) note("Upl: file is not 805 bytes");
        }
    }
    const std::optional<device_costs> after = measure_device(*host, 500);
    if (!before || !after) return failed(figure, "round trip reference failed");
    const double rtt_ms = (before->round_trip_us + after->round_trip_us) / 2 / 1000;
    for (std::size_t i = 0; i < walls.size(); ++i)
        ratios.push_back(walls[i] / (upl_requests * (sleeps[i] + rtt_ms)));
    note(format("Upl: device round trip %.1f us before, %.1f us after", before->round_trip_us,
                after->round_trip_us));
    const double ratio = median(ratios);
    table.push_back({figure, format("%.1f ms", median(walls)),
                     format("125 x (%.4f + %.4f) ms", median(sleeps), rtt_ms), ratio, "<= 1.03",
                     ratio <= 1.03});
}

// ---- verification compute and memory ---------------------------------------------------------
struct srec_result {
    double ms = 0;
    std::uint16_t crc = 0;
};

std::optional<srec_result> run_srec_cat(const std::string& path, std::uint32_t start,
                                        std::uint32_t length) {
    auto hex = [](std::uint32_t v) { return format("0x%08" PRIX32, v); };
    const std::vector<std::string> argv{"srec_cat",   path,
                                        "-intel",     "-crop",
                                        hex(start),   hex(start + length),
                                        "-offset",    "-" + hex(start),
                                        "-crc16-b-e", hex(length),
                                        "-xmodem",    "-crop",
                                        hex(length),  hex(length + 2),
                                        "-offset",    "-" + hex(length),
                                        "-o",         "-",
                                        "-binary"};
    const auto begin = child_clock::now();
    child_process tool = start_process(argv);
    if (tool.pid < 0) return std::nullopt;
    const std::optional<int> status = wait_exit(tool, 60s);
    const auto end = child_clock::now();
    if (status != 0 || tool.output.size() != 2) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(tool.output[i]); };
    return srec_result{millis(end - begin).count(),
                       static_cast<std::uint16_t>(byte(0) << 8 | byte(1))};
}

void figure_vrf_and_memory(const std::string& dir, int repeat) {
    const std::string figure = "3 Vrf 1 MiB: command to CRC request / srec_cat";
    const std::string peak_figure = "6a Vrf 1 MiB: peak RSS above prompt";
    const std::string prompt_figure = "6b RSS at the prompt";
    const std::string path = dir + "/vrf_1m.hex";
    const std::string text = hex_image_text(random_bytes(vrf_image_bytes), flash_base);
    if (!write_file(path, text)) return failed(figure, "cannot write " + path);
    note(
        format("Vrf: HEX file of %.2f MB, %zu records", text.size() / 1e6, hex_record_count(text)));

    sim_host_ptr host = sim_host_start();
    if (!host || sim_plug(*host, sim_setup(sim_mode::bootloader)) < 0)
        return failed(figure, "no simulated device");
    // The device holds the image already: programming 1 MiB would take minutes of pauses.
    const std::vector<std::uint8_t> image = random_bytes(vrf_image_bytes);
    sim_with_model(*host, 0, [&](device_model& model) { model.flash = image; });

    child_process program = connect_flashlink(*host);
    if (program.pid < 0) return failed(figure, "program did not start");
    const auto prompt_rss = process_status_kib(program.pid, "VmRSS");
    reset_peak_rss(program.pid);

    std::vector<double> times;
    std::optional<std::uint64_t> peak;
    sim_crc_request request;
    for (int run = 0; run < std::max(repeat, 3); ++run) {
        sim_clear_record(*host);
        const auto start = child_clock::now();
        send_line(program, "Vrf " + path);
        const auto done = try_read_until(program, "Vrf|CRC Successful\n", 60s);
        if (!done || !try_read_until(program, "->", 10s))
            return failed(figure, "no success: " + pending_output(program));
        if (run == 0) peak = process_status_kib(program.pid, "VmHWM");
        const auto written = sim_written(*host);
        if (written.empty()) return failed(figure, "no CRC request on the wire");
        times.push_back(millis(written.front().time - start).count());
        sim_with_model(*host, 0, [&](device_model& model) { request = model.crc_requests.back(); });
    }

    std::vector<double> srec_times;
    std::optional<srec_result> srec;
    for (int run = 0; run < std::max(repeat, 3); ++run) {
        srec = run_srec_cat(path, request.start, request.length);
        if (!srec) return failed(figure, "srec_cat failed (is srecord installed?)");
        srec_times.push_back(srec->ms);
    }
    const bool same_crc = srec->crc == request.host_crc;
    note(format("Vrf: range 0x%08" PRIX32 " + %" PRIu32 " bytes; CRC 0x%04X from flashlink, "
                "0x%04X from srec_cat: %s",
                request.start, request.length, request.host_crc, srec->crc,
                same_crc ? "the same" : "DIFFERENT"));
    const double ms = median(times);
    const double srec_ms = median(srec_times);
    table.push_back({figure, format("%.2f ms", ms), format("srec_cat %.2f ms", srec_ms),
                     ms / srec_ms, "<= 0.25", same_crc && ms / srec_ms <= 0.25});

    if (!prompt_rss || !peak) return failed(peak_figure, "no /proc figures");
    const double above_mib = (static_cast<double>(*peak) - static_cast<double>(*prompt_rss)) / 1024;
    table.push_back({peak_figure, format("%.2f MiB (peak %.2f)", above_mib, *peak / 1024.0),
                     format("%.2f MiB at prompt", *prompt_rss / 1024.0), NAN, "<= 4 MiB",
                     above_mib <= 4});

    // The same libraries in the same environment, doing nothing: what the program adds.
    child_process trivial = start_process({trivial_path()}, sim_child_environment(*host));
    std::optional<std::uint64_t> trivial_rss;
    if (try_read_until(trivial, "Brantix App \n", 10s))
        trivial_rss = process_status_kib(trivial.pid, "VmRSS");
    const double prompt_mib = *prompt_rss / 1024.0;
    table.push_back({prompt_figure, format("%.2f MiB", prompt_mib),
                     trivial_rss ? format("trivial %.2f MiB", *trivial_rss / 1024.0) : "?",
                     trivial_rss ? prompt_mib / (*trivial_rss / 1024.0) : NAN, "< 8 MiB",
                     prompt_mib < 8});
}

// ---- idle cost -------------------------------------------------------------------------------
void figure_idle(const std::string& self, std::chrono::seconds window) {
    const std::string searching_figure = "5a idle, searching: CPU of one core";
    const std::string connected_figure = "5b idle, connected: CPU / bare 10 ms loop";
    sim_host_ptr host = sim_host_start();
    if (!host || sim_plug(*host, sim_setup(sim_mode::bootloader)) < 0)
        return failed(connected_figure, "no simulated device");

    child_process bare10 = start_process({self, "--sleep-loop", "10"});
    child_process bare50 = start_process({self, "--sleep-loop", "50"});
    // No simulated device: the machine's own HID devices, none of them a Brantix.
    child_process searching = start_process({flashlink_path()});
    child_process connected = connect_flashlink(*host);
    if (!try_read_until(searching, "Please connect a Brantix device\n", 10s) || connected.pid < 0)
        return failed(connected_figure, "programs did not reach their idle state");

    const std::vector<pid_t> pids{searching.pid, connected.pid, bare10.pid, bare50.pid};
    std::vector<std::uint64_t> before, after;
    for (const pid_t pid : pids)
        before.push_back(process_cpu_ns(pid).value_or(0));
    std::this_thread::sleep_for(window);
    for (const pid_t pid : pids)
        after.push_back(process_cpu_ns(pid).value_or(0));
    auto used_ms = [&](std::size_t i) { return (after[i] - before[i]) / 1e6; };
    const double seconds = static_cast<double>(window.count());

    const double searching_percent = used_ms(0) / (seconds * 1000) * 100;
    const double bare50_percent = used_ms(3) / (seconds * 1000) * 100;
    table.push_back({searching_figure, format("%.3f %% (%.1f ms)", searching_percent, used_ms(0)),
                     format("bare 50 ms loop %.3f %%", bare50_percent),
                     searching_percent / bare50_percent, "< 1 %", searching_percent < 1});
    table.push_back({connected_figure, format("%.1f ms CPU in %.0f s", used_ms(1), seconds),
                     format("bare 10 ms loop %.1f ms", used_ms(2)), used_ms(1) / used_ms(2),
                     "<= 1.5", used_ms(1) / used_ms(2) <= 1.5});
}

// ---- start-up --------------------------------------------------------------------------------
void figure_startup(int runs) {
    const std::string figure = "7 start-up: exec to banner / trivial program";
    std::vector<double> program_ms, trivial_ms;
    for (int run = 0; run < runs; ++run) {
        for (const bool trivial : {false, true}) {
            const auto start = child_clock::now();
            child_process child = start_process({trivial ? trivial_path() : flashlink_path()});
            const auto seen = try_read_until(child, "Brantix App \n", 10s);
            if (!seen) return failed(figure, "no banner");
            (trivial ? trivial_ms : program_ms).push_back(millis(child.last_read - start).count());
        }
    }
    const double ms = median(program_ms);
    const double reference = median(trivial_ms);
    table.push_back({figure, format("%.3f ms", ms), format("trivial %.3f ms", reference),
                     ms / reference, "<= 1.5", ms / reference <= 1.5});
}

// ---- crc16 throughput, from the Google Benchmark run ---------------------------------------
// A column of a benchmark's median row (or of its only row) in Google Benchmark's CSV.
std::optional<double> csv_value(const std::string& csv_path, const std::string& name,
                                const std::string& column_name) {
    std::ifstream file(csv_path);
    std::string line;
    std::vector<std::string> header;
    std::optional<double> value;
    while (std::getline(file, line)) {
        std::vector<std::string> cells;
        std::stringstream cells_in(line);
        std::string cell;
        while (std::getline(cells_in, cell, ','))
            cells.push_back(cell);
        if (!cells.empty() && cells[0] == "name") {
            header = cells;
            continue;
        }
        const auto column = std::find(header.begin(), header.end(), column_name);
        if (cells.empty() || column == header.end()) continue;
        const std::size_t at = static_cast<std::size_t>(column - header.begin());
        if (at >= cells.size()) continue;
        if (cells[0] == "\"" + name + "_median\"" || (!value && cells[0] == "\"" + name + "\"")) {
            value = std::atof(cells[at].c_str());
        }
    }
    return value;
}

void figure_crc16(const std::string& csv_path) {
    const std::string figure = "4 crc16 over 1 MiB (16-entry table)";
    const auto ours = csv_value(csv_path, "crc16_1mib", "bytes_per_second");
    const auto reference = csv_value(csv_path, "crc16_256_entry_table_1mib", "bytes_per_second");
    const auto compute_ms = csv_value(csv_path, "verify_compute_1mib", "cpu_time");
    if (compute_ms)
        note(format("verification compute in-process (lay 1 MiB + CRC): %.2f ms CPU", *compute_ms));
    const auto check_ms = csv_value(csv_path, "hex_check_1mib", "cpu_time");
    if (check_ms)
        note(format("HEX file check before Upg and Vrf, same file: %.2f ms CPU", *check_ms));
    if (!ours || !reference) return failed(figure, "no Google Benchmark figures in " + csv_path);
    const double mb = *ours / 1e6;
    table.push_back({figure, format("%.1f MB/s", mb),
                     format("256-entry table %.1f MB/s", *reference / 1e6), *ours / *reference,
                     ">= 170 MB/s", mb >= 170});
}

std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

void print_table() {
    std::printf("\n%-48s %-26s %-30s %7s  %-12s %s\n", "figure", "measured", "reference", "ratio",
                "goal", "met");
    for (const row& r : table) {
        const std::string ratio = std::isnan(r.ratio) ? "-" : format("%.3f", r.ratio);
        std::printf("%-48s %-26s %-30s %7s  %-12s %s\n", r.figure.c_str(), r.measured.c_str(),
                    r.reference.c_str(), ratio.c_str(), r.goal.c_str(),
                    !r.met   ? "n/a"
                    : *r.met ? "yes"
                             : "NO");
    }
    std::printf("\n");
    for (const std::string& text : notes)
        std::printf("note: %s\n", text.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string csv_path;
    std::string only;  // one figure group alone, for quick looks
    int repeat = 3;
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
        } else if (option == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(
                stderr,
                "usage: flashlink_perf [--gbench-csv FILE] [--repeat N] [--program PATH]\n"
                "                      [--only startup|upg|trace|progress|upl|vrf|idle|scale]\n");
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

    note("load average (1, 5, 15 min) " + load_at_start + " at the start, " + load_average() +
         " at the end, on " + std::to_string(std::thread::hardware_concurrency()) + " cores");
    std::sort(table.begin(), table.end(),
              [](const row& a, const row& b) { return a.figure < b.figure; });
    print_table();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    const bool all_met =
        std::all_of(table.begin(), table.end(), [](const row& r) { return r.met.value_or(false); });
    return all_met ? 0 : 1;
}
