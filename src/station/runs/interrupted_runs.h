// Runs a station left when it died: at the next start, each of its rows the record marked
// interrupted is told how far the unit got, from the step the row was at and the last answers
// of the run's trace, which is then served with the row.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "record.h"

// The reason of a run interrupted at `step` whose trace reads `trace` (its text; none when no
// trace is there): "the station stopped during Red; Vrf had passed".
std::string interruption_reason(const std::string& step, const std::optional<std::string>& trace);

// Gives each interrupted row of `station` that has no reason yet its reason, and its trace
// (DATA/traces/ID.trace) when the file is there. The number of rows completed.
std::size_t complete_interrupted_runs(record_store& record, const std::string& station,
                                      const std::filesystem::path& traces);
