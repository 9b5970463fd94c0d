// A bare HIDAPI client of the simulated device, for the references of the pacing figures: what
// the device itself costs, with no program logic around it. Run with the simulated device's
// environment.
//
//   bench_device_probe costs COUNT         COUNT writes of a report the device ignores, then
//                                          COUNT upload requests each with its answer, back
//                                          to back: "write_us MEAN round_trip_us MEAN"
//   bench_device_probe pace COUNT PRODUCT  COUNT ignored reports to the device with that
//                                          product id, each followed by a bare 5 ms sleep, as
//                                          a frame's reports go: "pace_ms MEAN write_us MEAN"
//                                          per report, the write's share apart
#include <hidapi.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "appcmd.h"
#include "profile.h"

namespace {

using clock_type = std::chrono::steady_clock;

double micros_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
}

hid_device* open_device(int product) {
    if (product > 0)
        return hid_open(brantix_vendor_id, static_cast<unsigned short>(product), nullptr);
    for (const std::uint16_t id : accepted_product_ids) {
        if (hid_device* device = hid_open(brantix_vendor_id, id, nullptr)) return device;
    }
    return nullptr;
}

// No frame and no application report: the device takes it and does nothing.
constexpr std::array<unsigned char, 65> ignored_report{};

bool costs(hid_device* device, int count) {
    double write_us = 0;
    for (int i = 0; i < count; ++i) {
        const auto start = clock_type::now();
        if (hid_write(device, ignored_report.data(), ignored_report.size()) < 0) return false;
        write_us += micros_since(start);
    }
    const auto selectors = upl_selectors();
    double round_trip_us = 0;
    for (int i = 0; i < count; ++i) {
        std::array<unsigned char, 65> output{};
        const app_report request = build_upl_request(selectors[i % selectors.size()]);
        std::copy(request.begin(), request.end(), output.begin() + 1);
        std::array<unsigned char, 65> answer{};
        const auto start = clock_type::now();
        if (hid_write(device, output.data(), output.size()) < 0) return false;
        if (hid_read_timeout(device, answer.data(), answer.size(), 10000) <= 0) return false;
        round_trip_us += micros_since(start);
    }
    std::printf("write_us %.2f round_trip_us %.2f\n", write_us / count, round_trip_us / count);
    return true;
}

bool pace(hid_device* device, int count) {
    const auto start = clock_type::now();
    double write_us = 0;
    for (int i = 0; i < count; ++i) {
        const auto written = clock_type::now();
        if (hid_write(device, ignored_report.data(), ignored_report.size()) < 0) return false;
        write_us += micros_since(written);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("pace_ms %.4f write_us %.1f\n", micros_since(start) / 1000 / count,
                write_us / count);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const int count = argc > 2 ? std::atoi(argv[2]) : 0;
    const int product = argc > 3 ? static_cast<int>(std::strtol(argv[3], nullptr, 0)) : 0;
    if ((mode != "costs" && mode != "pace") || count <= 0 || hid_init() != 0) {
        std::fprintf(stderr, "usage: bench_device_probe costs COUNT | pace COUNT PRODUCT\n");
        return 2;
    }
    hid_device* device = open_device(product);
    if (device == nullptr) {
        std::fprintf(stderr, "bench_device_probe: no device\n");
        return 2;
    }
    hid_set_nonblocking(device, 0);
    const bool done = mode == "costs" ? costs(device, count) : pace(device, count);
    std::fflush(stdout);
    hid_close(device);
    hid_exit();
    return done ? 0 : 1;
}
