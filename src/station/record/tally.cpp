/*
 * Answers how many of one station's runs passed and failed since a given time, without the
 * database where the count is already kept. When find has no answer, the caller takes generation,
 * reads the count from the database and hands both to keep, which drops the count if the
 * generation has moved meanwhile. Rows given to apply then shift the kept counts. One mutex guards
 * the counts, the rows and the generation.
 */
#include "tally.h"

#include <algorithm>

namespace {
// The sinces asked for at a time: all runs, the session, the day (and the day before, at
// midnight).
constexpr std::size_t kept_sinces = 6;

bool counted(const std::string& result) {
    return result == result_passed || result == result_failed;
}
}  // namespace

void run_tally::add(run_counts& counts, const std::string& result, const std::string& started_at,
                    int sign) {
    if (!counted(result)) return;
    std::uint64_t& count = result == result_passed ? counts.passed : counts.failed;
    if (sign > 0) {
        ++count;
        counts.first = earlier(counts.first, started_at);
    } else if (count > 0) {
        // The counts are unsigned, so a removal at zero is skipped instead of wrapping.
        --count;
    }
}

std::optional<run_counts> run_tally::find(const std::string& station, const std::string& since) {
    if (station != station_) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto at = std::find_if(kept_.begin(), kept_.end(),
                                 [&](const auto& entry) { return entry.first == since; });
    if (at != kept_.end()) return at->second;
    // This process's own rows can't answer for a time before the opening, nor for an empty
    // `since`, which takes in all runs.
    if (since.empty() || since < opened_at_) return std::nullopt;
    run_counts counts;
    for (const auto& [id, row] : own_) {
        if (row.first >= since) add(counts, row.second, row.first, 1);
    }
    kept_.emplace_front(since, counts);
    if (kept_.size() > kept_sinces) kept_.pop_back();
    return counts;
}

std::uint64_t run_tally::generation() {
    std::lock_guard lock(mutex_);
    return generation_;
}

void run_tally::keep(const std::string& station, const std::string& since, const run_counts& counts,
                     std::uint64_t generation) {
    if (station != station_) return;
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    std::erase_if(kept_, [&](const auto& entry) { return entry.first == since; });
    kept_.emplace_front(since, counts);
    if (kept_.size() > kept_sinces) kept_.pop_back();
}

void run_tally::apply(const run_row& row) {
    std::lock_guard lock(mutex_);
    ++generation_;
    if (row.station != station_) return;
    auto& [started_at, result] = own_[row.id];
    const std::string before = result;
    for (auto& [since, counts] : kept_) {
        // The row's last state is taken out before its new one goes in: a run kept as passed and
        // rewritten as failed gives passed -1, failed +1. An id seen for the first time has an
        // empty start and nothing to take out.
        if (!started_at.empty() && started_at >= since) add(counts, before, started_at, -1);
        if (row.started_at >= since) add(counts, row.result, row.started_at, 1);
    }
    started_at = row.started_at;
    result = row.result;
}

void run_tally::touch() {
    std::lock_guard lock(mutex_);
    ++generation_;
}

void run_tally::forget_stored() {
    std::lock_guard lock(mutex_);
    ++generation_;
    kept_.clear();
}
