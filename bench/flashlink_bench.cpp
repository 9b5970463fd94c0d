// Compute figures of the verification: crc16 over 1 MiB against the conventional 256-entry
// table CRC as reference, and laying a 1 MiB image from a HEX file of 16-byte records (about
// 2.9 MB, made at start into a temporary file) plus the CRC of its range, the same with the
// look over the file in the same pass as "Vrf" takes it, and that look alone.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bootlink.h"
#include "byte_patterns.h"
#include "crc16_reference.h"
#include "intel_hex_writer.h"

namespace {

void crc16_1mib(benchmark::State& state) {
    const auto bytes = random_bytes(image_size);
    for (auto _ : state)
        benchmark::DoNotOptimize(crc16(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * image_size);
}
BENCHMARK(crc16_1mib)->Unit(benchmark::kMillisecond);

void crc16_256_entry_table_1mib(benchmark::State& state) {
    const auto bytes = random_bytes(image_size);
    if (crc16_byte_table(bytes) != crc16(bytes)) {
        state.SkipWithError("the reference CRC disagrees");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(crc16_byte_table(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * image_size);
}
BENCHMARK(crc16_256_entry_table_1mib)->Unit(benchmark::kMillisecond);

// The 1 MiB image as HEX text in a temporary file, made once for the benchmarks that read it.
std::FILE* image_hex_file() {
    static const file_ptr file = [] {
        file_ptr made{std::tmpfile()};
        const std::string text = hex_image_text(random_bytes(image_size), image_base);
        if (made && std::fwrite(text.data(), 1, text.size(), made.get()) != text.size())
            made.reset();
        return made;
    }();
    return file.get();
}

void verify_compute_1mib(benchmark::State& state) {
    // The program verifies on its console thread. Once a process has had a second thread the
    // C library locks its streams on every call, so this one has one too.
    std::thread([] {}).join();
    std::FILE* file = image_hex_file();
    if (file == nullptr) {
        state.SkipWithError("no temporary file");
        return;
    }
    std::vector<std::uint8_t> image(image_size);
    for (auto _ : state) {
        std::rewind(file);
        const covered_range covered = lay_hex_file(file, image_span(image));
        const std::optional<crc_range> range = crc_range_of(covered);
        std::uint16_t crc = 0;
        if (range) crc = crc16(std::span(image).subspan(range->start - image_base, range->length));
        benchmark::DoNotOptimize(crc);
    }
    const auto size = static_cast<std::int64_t>(file_size(file));
    state.SetLabel(std::to_string(size) + " bytes of HEX");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}
BENCHMARK(verify_compute_1mib)->Unit(benchmark::kMillisecond);

// What "Vrf" computes before its request: the same file laid and checked in one pass, then the
// CRC of its range.
void vrf_pass_1mib(benchmark::State& state) {
    std::thread([] {}).join();  // streams locked on every call, as in the program
    std::FILE* file = image_hex_file();
    if (file == nullptr) {
        state.SkipWithError("no temporary file");
        return;
    }
    std::vector<std::uint8_t> image(image_size);
    for (auto _ : state) {
        std::rewind(file);
        hex_checker checker;
        const covered_range covered = lay_hex_file(file, image_span(image), &checker);
        const std::optional<crc_range> range = crc_range_of(covered);
        std::uint16_t crc = 0;
        if (range) crc = crc16(std::span(image).subspan(range->start - image_base, range->length));
        benchmark::DoNotOptimize(crc);
        benchmark::DoNotOptimize(checker.result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(file_size(file)));
}
BENCHMARK(vrf_pass_1mib)->Unit(benchmark::kMillisecond);

// The look over the same file that "Upg" and "Vrf" take before they use it.
void hex_check_1mib(benchmark::State& state) {
    std::thread([] {}).join();  // streams locked on every call, as in the program
    std::FILE* file = image_hex_file();
    if (file == nullptr) {
        state.SkipWithError("no temporary file");
        return;
    }
    for (auto _ : state) {
        std::rewind(file);
        benchmark::DoNotOptimize(check_hex_lines(file));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(file_size(file)));
}
BENCHMARK(hex_check_1mib)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
