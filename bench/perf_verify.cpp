// Verification compute and memory: a Vrf of 1 MiB, from the command to the CRC request on the
// wire, against srec_cat computing the same CRC over the same file; the program's resident
// memory at the prompt and at its peak, against a trivial program linked alike.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench_sim.h"
#include "byte_patterns.h"
#include "intel_hex_writer.h"
#include "perf_common.h"
#include "perf_figures.h"
#include "perf_table.h"
#include "process_stats.h"
#include "scratch_files.h"
#include "umockdev_host.h"

namespace {

using namespace std::chrono_literals;

// The HEX file and the simulated flash are filled by separate random_bytes calls of this size; the
// two must agree byte for byte for the Vrf to succeed.
constexpr std::size_t vrf_image_bytes = 1024 * 1024;

struct srec_result {
    double ms = 0;
    std::uint16_t crc = 0;
};

// srec_cat's CRC-16/XMODEM of the bytes the HEX file at `path` places in [start, start+length),
// and the wall it took; nothing when it failed.
std::optional<srec_result> run_srec_cat(const std::string& path, std::uint32_t start,
                                        std::uint32_t length) {
    // The sign is part of the format: "-" + a std::string trips GCC 12's -Wrestrict.
    auto hex = [](std::uint32_t v, const char* sign = "") {
        return format("%s0x%08" PRIX32, sign, v);
    };
    // srec_cat applies these filters from left to right, so their order matters. With start 0x1000
    // and length 0x100, the file is cropped to 0x1000 up to but not including 0x1100 and moved
    // down to 0, the CRC is stored at 0x100, its two bytes alone are kept, and they are moved to
    // 0. Without that last move the binary output would be padded up to the CRC's address.
    const std::vector<std::string> argv{"srec_cat",   path,
                                        "-intel",     "-crop",
                                        hex(start),   hex(start + length),
                                        "-offset",    hex(start, "-"),
                                        "-crc16-b-e", hex(length),
                                        "-xmodem",    "-crop",
                                        hex(length),  hex(length + 2),
                                        "-offset",    hex(length, "-"),
                                        "-o",         "-",
                                        "-binary"};
    const auto begin = child_clock::now();
    child_process tool = start_process(argv);
    if (tool.pid < 0) return std::nullopt;
    const std::optional<int> status = wait_exit(tool, 60s);
    const auto end = child_clock::now();
    // An empty status also compares unequal to 0, so a run without an exit status is rejected like
    // a failing one. The output must be the two CRC bytes alone.
    if (status != 0 || tool.output.size() != 2) return std::nullopt;
    // Plain char may be signed: without the cast a low byte such as 0xC3 would extend its sign
    // over the high one. The high byte comes first, so 0x31 0xC3 becomes 0x31C3.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(tool.output[i]); };
    return srec_result{millis(end - begin).count(),
                       static_cast<std::uint16_t>(byte(0) << 8 | byte(1))};
}

}  // namespace

// Times Vrf first, then srec_cat over the range the device was asked to check. Each failure
// returns at once, so the figures after it get no row.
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
    // VmHWM is a high-water mark; resetting it after the prompt reading keeps start-up peaks out
    // of the Vrf figure.
    reset_peak_rss(program.pid);

    std::vector<double> times;
    std::optional<std::uint64_t> peak;
    sim_crc_request request;
    for (int run = 0; run < std::max(repeat, 3); ++run) {
        // written.front() below must be this run's first write, so writes from connecting and from
        // earlier runs are dropped here.
        sim_clear_record(*host);
        const auto start = child_clock::now();
        send_line(program, "Vrf " + path);
        const auto done = try_read_until(program, "Vrf|CRC Successful\n", 60s);
        if (!done || !try_read_until(program, "->", 10s))
            return failed(figure, "no success: " + pending_output(program));
        // Read after the first Vrf only, before repeats can raise the mark further.
        if (run == 0) peak = process_status_kib(program.pid, "VmHWM");
        const auto written = sim_written(*host);
        if (written.empty()) return failed(figure, "no CRC request on the wire");
        // The interval ends at the first write, not at the printed answer, so the device's reply
        // is left out.
        times.push_back(millis(written.front().time - start).count());
        // Each run overwrites the request; the srec_cat comparison below uses the last one.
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
    constexpr double goal = 0.12;
    // Speed alone does not meet the goal, the CRCs must match too. For example, 6 ms against 60 ms
    // is a ratio of 0.10 and meets 0.12, while 9 ms gives 0.15 and does not.
    add_row({figure, format("%.2f ms", ms), format("srec_cat %.2f ms", srec_ms), ms / srec_ms,
             format("<= %.2f", goal), same_crc && ms / srec_ms <= goal});

    if (!prompt_rss || !peak) return failed(peak_figure, "no /proc figures");
    // Both readings are unsigned KiB; converting before subtracting keeps a peak below the prompt
    // value from wrapping round to a huge number. 10240 against 8192 gives 2.00 MiB.
    const double above_mib = (static_cast<double>(*peak) - static_cast<double>(*prompt_rss)) / 1024;
    add_row({peak_figure, format("%.2f MiB (peak %.2f)", above_mib, *peak / 1024.0),
             format("%.2f MiB at prompt", *prompt_rss / 1024.0), NAN, "<= 4 MiB", above_mib <= 4});

    // The same libraries in the same environment, doing nothing: what the program adds.
    child_process trivial = start_process({trivial_path()}, sim_child_environment(*host));
    std::optional<std::uint64_t> trivial_rss;
    // Without the expected line trivial_rss stays empty and the row shows "?" and no ratio; the
    // goal is still judged, as it rests on the program's own size.
    if (try_read_until(trivial, "Brantix App \n", 10s))
        trivial_rss = process_status_kib(trivial.pid, "VmRSS");
    const double prompt_mib = *prompt_rss / 1024.0;
    add_row({prompt_figure, format("%.2f MiB", prompt_mib),
             trivial_rss ? format("trivial %.2f MiB", *trivial_rss / 1024.0) : "?",
             trivial_rss ? prompt_mib / (*trivial_rss / 1024.0) : NAN, "< 8 MiB", prompt_mib < 8});
}
