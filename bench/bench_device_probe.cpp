// The device's own costs, as references: a bare HIDAPI client that opens the simulated device,
// writes COUNT reports that the device ignores (the cost of a write alone), then sends COUNT
// upload requests back to back, each a write and a blocking read with no pause. Prints
// "write_us MEAN round_trip_us MEAN COUNT".
//
//   bench_round_trip [COUNT]     (run with the simulated device's environment)
#include <hidapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "appcmd.h"
#include "profile.h"

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 500;
    if (count <= 0 || hid_init() != 0) return 2;
    hid_device* device = nullptr;
    for (const std::uint16_t product : accepted_product_ids) {
        device = hid_open(brantix_vendor_id, product, nullptr);
        if (device != nullptr) break;
    }
    if (device == nullptr) {
        std::fprintf(stderr, "bench_round_trip: no device\n");
        return 2;
    }
    hid_set_nonblocking(device, 0);
    double write_us = 0;
    for (int i = 0; i < count; ++i) {
        const std::array<unsigned char, 65> ignored{};  // no frame, no application report
        const auto start = std::chrono::steady_clock::now();
        if (hid_write(device, ignored.data(), ignored.size()) < 0) return 1;
        write_us +=
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count();
    }
    const auto selectors = upl_selectors();
    double total_us = 0;
    int done = 0;
    for (int i = 0; i < count; ++i) {
        std::array<unsigned char, 65> output{};
        const app_report request = build_upl_request(selectors[i % selectors.size()]);
        std::copy(request.begin(), request.end(), output.begin() + 1);
        std::array<unsigned char, 65> answer{};
        const auto start = std::chrono::steady_clock::now();
        if (hid_write(device, output.data(), output.size()) < 0) break;
        if (hid_read_timeout(device, answer.data(), answer.size(), 10000) <= 0) break;
        const auto end = std::chrono::steady_clock::now();
        total_us += std::chrono::duration<double, std::micro>(end - start).count();
        ++done;
    }
    hid_close(device);
    hid_exit();
    if (done != count) {
        std::fprintf(stderr, "bench_round_trip: %d of %d round trips\n", done, count);
        return 1;
    }
    std::printf("write_us %.2f round_trip_us %.2f %d\n", write_us / count, total_us / done, done);
    return 0;
}
