// Figures for the verification's compute: crc16 over 1 MiB, and laying a 1 MiB image from a
// HEX file of 16-byte records (about 2.9 MB, generated at start into a temporary file) plus
// the CRC of its range. The 1 MiB verify should take well under 50 ms of CPU.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "bootlink.h"

namespace {

using file_ptr = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

std::vector<std::uint8_t> random_bytes(std::size_t size) {
    std::mt19937 rng(12345);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(rng());
    return bytes;
}

void put_record(std::FILE* file, std::uint8_t type, std::uint16_t offset,
                std::span<const std::uint8_t> data) {
    unsigned sum = data.size() + (offset >> 8) + (offset & 0xFF) + type;
    std::fprintf(file, ":%02X%04X%02X", static_cast<unsigned>(data.size()), offset, type);
    for (std::uint8_t b : data) {
        std::fprintf(file, "%02X", b);
        sum += b;
    }
    std::fprintf(file, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
}

// The whole window in 16-byte data records, an extended linear address record every 64 KiB.
file_ptr make_hex_file() {
    file_ptr file(std::tmpfile(), &std::fclose);
    if (!file) return file;
    const auto data = random_bytes(image_size);
    for (std::size_t at = 0; at < image_size; at += 16) {
        if (at % 0x10000 == 0) {
            const auto upper = static_cast<std::uint16_t>((image_base + at) >> 16);
            const std::array<std::uint8_t, 2> value{static_cast<std::uint8_t>(upper >> 8),
                                                    static_cast<std::uint8_t>(upper & 0xFF)};
            put_record(file.get(), 0x04, 0, value);
        }
        put_record(file.get(), 0x00, static_cast<std::uint16_t>(at & 0xFFFF),
                   std::span(data).subspan(at, 16));
    }
    put_record(file.get(), 0x01, 0, {});
    return file;
}

void crc16_1mib(benchmark::State& state) {
    const auto bytes = random_bytes(image_size);
    for (auto _ : state)
        benchmark::DoNotOptimize(crc16(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * image_size);
}
BENCHMARK(crc16_1mib)->Unit(benchmark::kMillisecond);

void verify_compute_1mib(benchmark::State& state) {
    const file_ptr file = make_hex_file();
    if (!file) {
        state.SkipWithError("no temporary file");
        return;
    }
    std::fseek(file.get(), 0, SEEK_END);
    const long file_size = std::ftell(file.get());
    std::vector<std::uint8_t> image(image_size);
    for (auto _ : state) {
        std::rewind(file.get());
        const covered_range covered = lay_hex_file(file.get(), image_span(image));
        const std::optional<crc_range> range = crc_range_of(covered);
        std::uint16_t crc = 0;
        if (range) crc = crc16(std::span(image).subspan(range->start - image_base, range->length));
        benchmark::DoNotOptimize(crc);
    }
    state.counters["hex_file_bytes"] = static_cast<double>(file_size);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * file_size);
}
BENCHMARK(verify_compute_1mib)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
