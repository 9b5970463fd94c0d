// The record's one schema, for SQLite and PostgreSQL alike: its numbered migrations and the
// texts of the queries both databases run (fixed SQL with numbered parameters, never data).
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "record.h"
#include "run_columns.h"

enum class sql_dialect { sqlite, postgresql };

// One step of the schema: applied in order, each once, to a database at version - 1.
struct migration {
    int version;
    // "@BYTES@" stands for the dialect's byte-string type, "@TEXT@" for its text ordered byte by
    // byte.
    std::string_view sql;
};

// Every migration, oldest first; the last one's version is the schema's.
std::span<const migration> migrations();
int schema_version();

// A statement written with PostgreSQL's $N parameters, in `dialect` (SQLite numbers them ?N).
std::string in_dialect(std::string sql, sql_dialect dialect);

// A migration's SQL in `dialect`.
std::string migration_sql(const migration& step, sql_dialect dialect);

// Which columns hold bytes a unit or a request brings (BLOB in SQLite, BYTEA in PostgreSQL: any
// byte string is kept as it is, whatever the server's text encoding); the others are texts the
// station makes itself (ids, times, results) or numbers.
bool column_is_bytes(int column);  // 0-based, in run_columns' order

// The parameters of a whole row, "$1, $2, ..." in run_columns' order.
std::string row_parameters();

// Writes the whole row, inserting it or replacing the row of the same id: sending it twice
// leaves one row, as sending it once.
std::string upsert_sql(sql_dialect dialect);

// Rows newest first, with the filters the query has: parameters are the serial (if any), the
// result (if any), the order (if any), the station (if any), then the limit and the offset.
std::string select_runs_sql(sql_dialect dialect, bool by_serial, bool by_result,
                            bool by_order = false, bool by_station = false);
std::string select_run_sql(sql_dialect dialect);  // parameter: the id

// Counts of passed and failed runs per result: parameters station and since.
std::string count_runs_sql(sql_dialect dialect);

// Marks the station's running rows interrupted: parameter the station.
std::string mark_interrupted_sql(sql_dialect dialect);
