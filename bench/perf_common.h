// What several figures share: the image the Upg figures program, the references measured
// alongside the program (bare 5 ms sleeps, a bare client of a twin device), and the median of
// the runs.
#pragma once
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "umockdev_host.h"

using millis = std::chrono::duration<double, std::milli>;

inline constexpr std::uint32_t flash_base = 0x9D000000;
inline constexpr std::size_t upg_image_bytes = 64 * 1024;
// Reports of that image: the erase, then 410 frames of ten 21-byte records in 4 reports each.
inline constexpr std::size_t upg_reports = 1640;
inline constexpr std::chrono::milliseconds report_pause{5};

// The twin device: plugged beside the program's own, for the bare clients run alongside.
inline constexpr std::uint16_t twin_product = 0xF374;

// The middle value (the mean of the two middle ones for an even count); NAN for none.
double median(std::vector<double> values);

// The value at the fraction `q` (0 to 1) of the sorted values, by nearest rank; NAN for none.
double quantile(std::vector<double> values, double q);

// The 64 KiB the Upg figures program (the same bytes on every call), and its HEX text placed
// at the flash's start.
std::vector<std::uint8_t> upg_image();
std::string upg_image_text();

// True when the device's flash starts with `image`.
bool flash_holds(sim_host& host, int device, const std::vector<std::uint8_t>& image);

// Times bare 5 ms sleeps on a thread of its own for as long as it lives, alongside whatever
// the program does meanwhile: the reference pause under the same conditions.
struct sleep_sampler {
    std::atomic<bool> stop{false};
    double total_ms = 0;
    int count = 0;
    std::thread thread;

    sleep_sampler();
    // Mean of the sleeps so far; ends the sampling.
    double finish();
    ~sleep_sampler() { finish(); }
};

// What a bare client pays the simulated device: a write alone, and a write and its answer.
struct device_costs {
    double write_us = 0;
    double round_trip_us = 0;
};

// `count` of each, measured on the twin by the bare client; nothing when it failed.
std::optional<device_costs> measure_device(const sim_host& host, int count);

// Plugs the program's device (first in the enumeration, so the one it opens) and the twin.
// Null when either cannot be plugged.
sim_host_ptr host_with_twin();

// Starts the bare client writing `reports` reports to the twin, a bare 5 ms sleep after each.
child_process start_bare_pacer(const sim_host& host, std::size_t reports);

// What the bare pacer reports per report: the write and its sleep, and the write alone.
struct bare_pace {
    double pace_ms = NAN;
    double write_us = NAN;
};

// Waits for the pacer's figures; nothing when it gave none.
std::optional<bare_pace> read_bare_pace(child_process& pacer);
