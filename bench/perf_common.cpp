/*
 * Gives the figures their shared statistics, flash image and reference measurements. The
 * references come from a thread that times bare sleeps and from a probe program run as a child
 * process, whose single output line is parsed for its numbers. The probe addresses the twin device
 * by its product number, so the host must have the twin plugged before a probe starts. Failures
 * come back as an empty optional, a null host or NAN, which callers check.
 */
#include "perf_common.h"

#include <algorithm>
#include <cstdio>

#include "bench_sim.h"
#include "byte_patterns.h"
#include "intel_hex_writer.h"

using namespace std::chrono_literals;

double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double quantile(std::vector<double> values, double q) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(q * static_cast<double>(values.size()));
    // Ranks count from 1: 50 values at q 0.99 give 49.5, rounded up to rank 50, index 49. A q of 0
    // gives rank 0 and takes the smallest value.
    const std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
    return values[std::min(index, values.size() - 1)];
}

std::vector<std::uint8_t> upg_image() {
    return random_bytes(upg_image_bytes);
}

std::string upg_image_text() {
    return hex_image_text(upg_image(), flash_base);
}

bool flash_holds(sim_host& host, int device, const std::vector<std::uint8_t>& image) {
    bool same = false;
    sim_with_model(host, device, [&](device_model& model) {
        same = std::equal(image.begin(), image.end(), model.flash.begin());
    });
    return same;
}

sleep_sampler::sleep_sampler() {
    thread = std::thread([this] {
        while (!stop) {
            const auto start = child_clock::now();
            std::this_thread::sleep_for(report_pause);
            total_ms += millis(child_clock::now() - start).count();
            ++count;
        }
    });
}

double sleep_sampler::finish() {
    stop = true;
    // total_ms and count are plain members written by the thread, so they are read only after the
    // join. The destructor's second call finds nothing to join.
    if (thread.joinable()) thread.join();
    return count > 0 ? total_ms / count : NAN;
}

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

sim_host_ptr host_with_twin() {
    sim_host_ptr host = sim_host_start();
    if (!host || sim_plug(*host, sim_setup(sim_mode::bootloader)) != 0 ||
        sim_plug(*host, sim_setup(sim_mode::bootloader, twin_product)) != 1) {
        return nullptr;
    }
    return host;
}

child_process start_bare_pacer(const sim_host& host, std::size_t reports) {
    return start_process(
        {device_probe_path(), "pace", std::to_string(reports), std::to_string(twin_product)},
        sim_child_environment(host));
}

std::optional<bare_pace> read_bare_pace(child_process& pacer) {
    const auto paced = try_read_until(pacer, "\n", 60s);
    bare_pace pace;
    // One number is enough here: without write_us the field keeps its NAN.
    if (!paced ||
        std::sscanf(paced->c_str(), "pace_ms %lf write_us %lf", &pace.pace_ms, &pace.write_us) < 1)
        return std::nullopt;
    return pace;
}
