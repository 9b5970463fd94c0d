// A station's SQLite record filled with runs of its own, straight into the file in one
// transaction (a tenth of them failed), for the figures on a large record.
#pragma once
#include <cstddef>
#include <string>

// The runs of a large record.
inline constexpr std::size_t record_runs = 1000000;

// Makes the record in the data folder `data` (as the station makes it) and inserts `rows` runs;
// false, with `error` said, when it could not.
bool fill_sqlite_record(const std::string& data, std::size_t rows, std::string& error);
