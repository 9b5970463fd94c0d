/*
 * Lays run rows not stored yet over rows read from a database, in memory and with no state kept
 * between calls. For a page, stored_rows_needed sizes the read and overlay_runs then merges, sorts
 * and cuts; newer_run and add_newer_counts serve a single run and the totals.
 */
#include "overlay.h"

#include <algorithm>
#include <map>
#include <set>

namespace {
bool newer_first(const run_row& a, const run_row& b) {
    return a.started_at != b.started_at ? a.started_at > b.started_at : a.id > b.id;
}
}  // namespace

std::vector<run_row> latest_of_each(const std::vector<run_row>& writes) {
    std::map<std::string, const run_row*> latest;
    for (const run_row& row : writes)
        latest[row.id] = &row;
    std::vector<run_row> rows;
    for (const auto& [id, row] : latest)
        rows.push_back(*row);
    return rows;
}

// Each newer row can push out one stored row of the same id: with offset 0, limit 50 and 3 newer
// rows, 53 are read and at least 50 remain.
std::size_t stored_rows_needed(const run_query& query, std::size_t newer) {
    return query.offset + query.limit + newer;
}

std::vector<run_row> overlay_runs(std::vector<run_row> stored, const std::vector<run_row>& newer,
                                  const run_query& query) {
    std::set<std::string> newer_ids;
    for (const run_row& row : newer)
        newer_ids.insert(row.id);
    // Goes before the filters: a run stored as running but failed since must not stay on a page of
    // running runs.
    std::erase_if(stored, [&](const run_row& row) { return newer_ids.count(row.id) != 0; });
    for (const run_row& row : newer) {
        if ((!query.serial || row.serial == *query.serial) &&
            (!query.result || row.result == *query.result) &&
            (!query.order || row.order == *query.order) &&
            (!query.station || row.station == *query.station)) {
            stored.push_back(row);
            stored.back().waiting = true;
        }
    }
    std::sort(stored.begin(), stored.end(), newer_first);
    // An offset past the end gives an empty page: offset 50 over 20 rows makes both bounds 20.
    const auto first = std::min(query.offset, stored.size());
    const auto last = std::min(first + query.limit, stored.size());
    return std::vector<run_row>(stored.begin() + static_cast<std::ptrdiff_t>(first),
                                stored.begin() + static_cast<std::ptrdiff_t>(last));
}

std::optional<run_row> newer_run(const std::vector<run_row>& newer, const std::string& id) {
    for (auto row = newer.rbegin(); row != newer.rend(); ++row)
        if (row->id == id) {
            run_row waiting = *row;
            waiting.waiting = true;
            return waiting;
        }
    return std::nullopt;
}

void add_newer_counts(run_counts& counts, const std::vector<run_row>& newer,
                      const std::string& station, const std::string& since) {
    for (const run_row& row : newer) {
        // An empty `since` sorts before every time, so it leaves no row out.
        if (row.station != station || row.started_at < since) continue;
        if (row.result != result_passed && row.result != result_failed) continue;
        if (row.result == result_passed) ++counts.passed;
        if (row.result == result_failed) ++counts.failed;
        counts.first = earlier(counts.first, row.started_at);
    }
}
