// Reading a record whose latest writes are not all stored yet (waiting in the spool for the
// server, or kept in memory for a file that refused them): their versions of the rows take the
// place of the stored ones, so the API shows every run in its latest state meanwhile.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "record.h"

// The last version of each run among `writes` (oldest write first).
std::vector<run_row> latest_of_each(const std::vector<run_row>& writes);

// How many stored rows overlay_runs needs for `query` with `newer` rows on top.
std::size_t stored_rows_needed(const run_query& query, std::size_t newer);

// The page `query` asks for, of the `stored` rows with the `newer` versions (latest_of_each) in
// place of theirs, those marked waiting. `stored`: the rows the query's filters take, newest first, from the first on,
// as many as stored_rows_needed asks where there are that many.
std::vector<run_row> overlay_runs(std::vector<run_row> stored, const std::vector<run_row>& newer,
                                  const run_query& query);

// The last version of the run `id` in `newer` (writes oldest first, or latest_of_each), where it
// holds one, marked waiting.
std::optional<run_row> newer_run(const std::vector<run_row>& newer, const std::string& id);

// Adds the runs of `station` started at `since` or later that `newer` holds passed or failed:
// they are not stored in that state yet. The earliest start among them moves `first`.
void add_newer_counts(run_counts& counts, const std::vector<run_row>& newer,
                      const std::string& station, const std::string& since);
