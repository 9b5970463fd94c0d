// The yield's statements, the same for both databases but for a few expressions, and the
// figures made of their rows. The record's internals: each database runs them its own way.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "record.h"
#include "schema.h"

// One parameter of a statement: a text, or bytes a unit brought.
struct sql_parameter {
    std::string value;
    bool bytes = false;
};
// The rows of a statement, every cell as text (NULL as ""); a failure when the database refuses.
using sql_rows = std::vector<std::vector<std::string>>;
using sql_reader =
    std::function<result<sql_rows>(const std::string& sql, const std::vector<sql_parameter>&)>;

// Bytes a unit brought go out of the database as hex, so both give them as text: the expression
// that gives `expression` as hex in `dialect`, and the bytes of such a cell.
std::string hex_of(const std::string& expression, sql_dialect dialect);
std::string unhex(const std::string& text);

// The figures of `query` (its times checked already), read through `read` in `dialect`.
result<yield_figures> read_yield(const yield_query& query, sql_dialect dialect,
                                 const sql_reader& read);

// The heartbeat's upsert: $1 the station, $2 now, $3 when it started.
std::string heartbeat_sql(sql_dialect dialect);
// Every station seen, by name.
result<std::vector<station_seen>> read_stations(sql_dialect dialect, const sql_reader& read);
