// What the SQLite record and the PostgreSQL record's spool share: a connection opened the same way
// (WAL, a busy timeout), prepared statements, a row bound and read in the schema's column order.
#pragma once
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "record.h"
#include "result.h"
#include "yield_sql.h"

struct sqlite_closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using sqlite_handle = std::unique_ptr<sqlite3, sqlite_closer>;

struct sqlite_finalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using sqlite_statement = std::unique_ptr<sqlite3_stmt, sqlite_finalizer>;

// Opens (creating) the file in WAL mode with a busy timeout; null with `error` set when it can't.
sqlite_handle open_sqlite(const std::filesystem::path& file, std::string& error);

// Opens a file that can't be written (on a read-only file system, say) for reading alone, as it
// stands: null with `error` set when it can't.
sqlite_handle open_sqlite_read_only(const std::filesystem::path& file, std::string& error);

// Whether the file, or the folder its log would go to, can't be written now.
bool unwritable(const std::filesystem::path& file);

// Whether a write waits for another connection's transaction (up to the busy timeout) or fails at
// once: a retry in the background must not hold the record up while the file stays locked.
void wait_when_busy(sqlite3* db, bool wait);

// Applies the schema's migrations to a database at an older version, in one transaction; refuses
// a database of a newer version than this program knows (`error` says so).
bool migrate_sqlite(sqlite3* db, std::string& error);

// A prepared statement; null with `error` set when the SQL is refused.
sqlite_statement prepare(sqlite3* db, std::string_view sql, std::string& error);

// Runs a statement without parameters or rows (fixed SQL); false with `error` set when it fails.
bool exec_sqlite(sqlite3* db, const std::string& sql, std::string& error);

// Writes `row` with `sql`, its columns bound to ?1 on. A row with deliveries is written in one
// transaction (BEGIN IMMEDIATE) with what `deliveries` writes after it, so that the row is there
// with all of them or not at all. False with `error` set when a statement or `deliveries` fails.
bool write_row_sqlite(sqlite3* db, std::string_view sql, const run_row& row,
                      const std::function<bool(std::string& error)>& deliveries,
                      std::string& error);

// Runs `sql`, one statement whose only parameter ?1 is `station` (as bytes), to its end. False,
// with `error` set, when it fails.
bool exec_for_station(sqlite3* db, std::string_view sql, const std::string& station,
                      std::string& error);

// Binds the row's fields to parameters first .. first + row_columns - 1.
void bind_row(sqlite3_stmt* statement, const run_row& row, int first);
// Binds text as bytes or text, as the schema's column holds it.
void bind_bytes(sqlite3_stmt* statement, int parameter, std::string_view bytes);
void bind_text(sqlite3_stmt* statement, int parameter, std::string_view text);

// Runs `sql` with `values` bound in order: its rows, every cell as text.
result<sql_rows> sqlite_cells(sqlite3* db, const std::string& sql,
                              const std::vector<sql_parameter>& values);
// A cell's bytes as they are ("" for NULL).
std::string column_string(sqlite3_stmt* statement, int column);

// Reads a row from the result columns first .. first + row_columns - 1; fails for a column
// that holds no value of its kind (a number that is not one, written by another program).
result<run_row> read_row(sqlite3_stmt* statement, int first);

// Steps a statement with rows in the schema's column order to its end; a row that cannot be
// read is left out, and `say` (when set) told so.
std::vector<run_row> read_rows(sqlite3_stmt* statement, const record_notice& say = {});
