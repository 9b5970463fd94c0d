// Runs a station left when it died: at the next start, each of its rows the record marked
// interrupted is told how far the unit got, from the step the row was at and the last answers
// of the run's trace, which is then served with the row.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "record.h"

// Where a run's session traces are kept: the bootloader half's, and the main firmware's of a run
// under a work order.
std::filesystem::path run_trace_file(const std::filesystem::path& traces, const std::string& id);
std::filesystem::path main_trace_file(const std::filesystem::path& traces, const std::string& id);

// The reason of a run interrupted at `step` whose trace reads `trace` (its text; none when no
// trace is there) and, once the unit was back in its main firmware, whose second trace reads
// `main_trace`: "the station stopped during Red; Vrf had passed".
std::string interruption_reason(const std::string& step, const std::optional<std::string>& trace,
                                const std::optional<std::string>& main_trace = std::nullopt);

// Gives each interrupted row of `station` that has no reason yet its reason, and its trace
// (DATA/traces/ID.trace, and ID.main.trace when the run got that far) when the file is there. The
// number of rows completed.
std::size_t complete_interrupted_runs(record_store& record, const std::string& station,
                                      const std::filesystem::path& traces);
