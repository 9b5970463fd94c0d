// crc16 throughput, read from the Google Benchmark run (flashlink_bench's CSV) that
// scripts/bench.sh makes before this program runs.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "perf_figures.h"
#include "perf_table.h"

namespace {

// A column of a benchmark's median row (or of its only row) in Google Benchmark's CSV.
std::optional<double> csv_value(const std::string& csv_path, const std::string& name,
                                const std::string& column_name) {
    // A file that cannot be opened ends the loop before its first pass, so it gives the same empty
    // result as a missing row or column.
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
        // Until this row has been seen, `header` is empty and the column search below fails, which
        // skips whatever precedes the table.
        if (!cells.empty() && cells[0] == "name") {
            header = cells;
            continue;
        }
        const auto column = std::find(header.begin(), header.end(), column_name);
        if (cells.empty() || column == header.end()) continue;
        const std::size_t at = static_cast<std::size_t>(column - header.begin());
        if (at >= cells.size()) continue;
        // Cells keep their quotes after the split, so the name is compared with them. The median
        // row replaces an earlier value, while a plain row counts only if nothing was found yet:
        // with repetitions, the first one holds until the median arrives.
        if (cells[0] == "\"" + name + "_median\"" || (!value && cells[0] == "\"" + name + "\"")) {
            value = std::atof(cells[at].c_str());
        }
    }
    return value;
}

}  // namespace

void figure_crc16(const std::string& csv_path) {
    const std::string figure = "4 crc16 over 1 MiB (16-entry table)";
    const auto ours = csv_value(csv_path, "crc16_1mib", "bytes_per_second");
    const auto reference = csv_value(csv_path, "crc16_256_entry_table_1mib", "bytes_per_second");
    const auto compute_ms = csv_value(csv_path, "verify_compute_1mib", "cpu_time");
    // The three notes are optional, and a missing one does not fail the figure. `cpu_time` is
    // printed as ms without conversion, so the benchmarks must report in that unit.
    if (compute_ms)
        note(format("verification compute in-process (lay 1 MiB + CRC): %.2f ms CPU", *compute_ms));
    const auto pass_ms = csv_value(csv_path, "vrf_pass_1mib", "cpu_time");
    if (pass_ms)
        note(format("Vrf's pass in-process (lay and check 1 MiB at once + CRC): %.2f ms CPU",
                    *pass_ms));
    const auto check_ms = csv_value(csv_path, "hex_check_1mib", "cpu_time");
    if (check_ms)
        note(format("HEX file check before Upg and Vrf, same file: %.2f ms CPU", *check_ms));
    if (!ours || !reference) return failed(figure, "no Google Benchmark figures in " + csv_path);
    const double mb = *ours / 1e6;
    // Only the absolute speed decides the pass: 200 MB/s against a reference of 400 shows a ratio
    // of 0.5 and still passes.
    add_row({figure, format("%.1f MB/s", mb), format("256-entry table %.1f MB/s", *reference / 1e6),
             *ours / *reference, ">= 170 MB/s", mb >= 170});
}
