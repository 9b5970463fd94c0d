/*
 * Wraps the SQLite calls that the record and its spool share: opening a file, migrating it,
 * binding values, running statements and reading cells back. Whole rows pass through run_columns
 * both ways, bind_row going out and read_row coming in, so a statement has to name its columns in
 * that order. open_sqlite creates no tables; for the record's schema, migrate_sqlite must run on
 * the connection before the tables are used. Failures come back as false, null or a failure value,
 * with the message beside it.
 */
#include "sqlite_db.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>

#include "reason_class.h"
#include "schema.h"

namespace {

// How long a write waits for another connection's transaction (another process reading the
// file, say) before it fails.
constexpr int busy_timeout_ms = 5000;

}  // namespace

// The blob is fetched before its size, so that the size belongs to the converted value: an integer
// 42 comes back as the text "42". NULL and an empty value both give an empty string, so a caller
// who must tell them apart checks the column's type first, as read_row does.
std::string column_string(sqlite3_stmt* statement, int column) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
    const int size = sqlite3_column_bytes(statement, column);
    return bytes ? std::string(bytes, static_cast<std::size_t>(size)) : std::string();
}

sqlite_handle open_sqlite(const std::filesystem::path& file, std::string& error) {
    sqlite3* raw = nullptr;
    const int status =
        sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Taken over before the status is checked, because SQLite usually gives out a connection even
    // when opening fails, and that one must be closed too. raw is null only when not even that
    // could be allocated.
    sqlite_handle db(raw);
    if (status != SQLITE_OK) {
        error = "cannot open " + file.string() + ": " +
                (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(status));
        return nullptr;
    }
    // Set before the journal mode, as that change may itself meet another connection's lock.
    wait_when_busy(db.get(), true);
    // WAL: readers don't wait for the writer, and a commit is one append to the log.
    if (!exec_sqlite(db.get(), "PRAGMA journal_mode = WAL", error)) return nullptr;
    return db;
}

sqlite_handle open_sqlite_read_only(const std::filesystem::path& file, std::string& error) {
    // As a URI, every byte but the unreserved ones escaped: the path is data. "immutable": no
    // log or index can be made beside it, so none is looked for.
    std::string uri = "file:";
    // An unescaped ? in the path would begin the URI's parameters and a % would begin an escape.
    // The unsigned type keeps bytes above 127 from turning negative in isalnum and in the digit
    // index.
    for (const unsigned char c : file.string()) {
        if (std::isalnum(c) ||
            std::string_view("/-._~").find(static_cast<char>(c)) != std::string_view::npos) {
            uri += static_cast<char>(c);
        } else {
            constexpr std::string_view digits = "0123456789ABCDEF";
            uri += '%';
            // The high four bits, then the low four: a ? is 63, or 3 * 16 + 15, and becomes %3F.
            uri += digits[c >> 4];
            uri += digits[c & 15];
        }
    }
    // With immutable SQLite takes no locks and looks for no changes, so the file must stay
    // unchanged while it is open.
    uri += "?immutable=1";
    sqlite3* raw = nullptr;
    const int status =
        sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    sqlite_handle db(raw);
    if (status != SQLITE_OK) {
        error = "cannot open " + file.string() + ": " +
                (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(status));
        return nullptr;
    }
    return db;
}

// The folder counts as much as the file, because SQLite makes its log and journal files beside the
// database. A file that does not exist yet is no obstacle if the folder can be written.
bool unwritable(const std::filesystem::path& file) {
    struct statvfs place {};
    if (::statvfs(file.parent_path().c_str(), &place) == 0 && (place.f_flag & ST_RDONLY) != 0)
        return true;
    return ::access(file.parent_path().c_str(), W_OK) != 0 ||
           (::access(file.c_str(), F_OK) == 0 && ::access(file.c_str(), W_OK) != 0);
}

// Holds for the whole connection until the next call; with 0 a locked file fails at once.
void wait_when_busy(sqlite3* db, bool wait) {
    sqlite3_busy_timeout(db, wait ? busy_timeout_ms : 0);
}

// Takes several statements separated by semicolons and stops at the first that fails. What ran
// before it stands, so a transaction begun in the text is still open for the caller to end.
bool exec_sqlite(sqlite3* db, const std::string& sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return false;
}

// sql must take the row's columns from parameter 1 on. Without deliveries the single statement is
// its own transaction; with them, the row and what the callback writes are committed together or
// not at all.
bool write_row_sqlite(sqlite3* db, std::string_view sql, const run_row& row,
                      const std::function<bool(std::string& error)>& deliveries,
                      std::string& error) {
    const sqlite_statement statement = prepare(db, sql, error);
    if (!statement) return false;
    bind_row(statement.get(), row, 1);
    if (row.deliveries.empty()) {
        if (sqlite3_step(statement.get()) == SQLITE_DONE) return true;
        error = sqlite3_errmsg(db);
        return false;
    }
    if (!exec_sqlite(db, "BEGIN IMMEDIATE", error)) return false;
    bool written = sqlite3_step(statement.get()) == SQLITE_DONE;
    if (!written) error = sqlite3_errmsg(db);
    // The callback is skipped when the row itself failed, which also keeps that first error.
    written = written && deliveries(error);
    // No statement of this connection may be left running at the commit.
    sqlite3_reset(statement.get());
    if (written && exec_sqlite(db, "COMMIT", error)) return true;
    // The rollback's own message is set aside, so error still says what went wrong. This path also
    // serves a COMMIT that failed and left the transaction open.
    std::string ignored;
    exec_sqlite(db, "ROLLBACK", ignored);
    return false;
}

// The length is passed along, so sql needs no terminating zero. Only the first statement of the
// text is compiled.
sqlite_statement prepare(sqlite3* db, std::string_view sql, std::string& error) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
        error = sqlite3_errmsg(db);
        sqlite3_finalize(raw);
        return nullptr;
    }
    return sqlite_statement(raw);
}

bool migrate_sqlite(sqlite3* db, std::string& error) {
    // BEGIN IMMEDIATE takes the write lock first, so two processes opening one new file don't
    // both apply the same step.
    if (!exec_sqlite(db, "BEGIN IMMEDIATE", error)) return false;
    // Undoes every step applied in this call, so a failed migration leaves the file at the version
    // it had.
    auto fail = [&](std::string message) {
        std::string ignored;
        exec_sqlite(db, "ROLLBACK", ignored);
        error = std::move(message);
        return false;
    };
    auto version_query = prepare(db, "PRAGMA user_version", error);
    if (!version_query || sqlite3_step(version_query.get()) != SQLITE_ROW) {
        return fail("cannot read the schema version: " + error);
    }
    // Read under the write lock, so the number cannot change before the steps run. A new file has
    // 0 and gets them all.
    const int version = sqlite3_column_int(version_query.get(), 0);
    version_query.reset();
    if (version > schema_version()) {
        return fail("the record's schema version " + std::to_string(version) +
                    " is newer than this station knows (" + std::to_string(schema_version()) + ")");
    }
    // Relies on the list being in ascending order. A file at version 5 skips 1 to 5, applies 6, 7
    // and 8, and then stores 8.
    for (const migration& step : migrations()) {
        if (step.version <= version) continue;
        std::string message;
        if (!exec_sqlite(db, migration_sql(step, sql_dialect::sqlite), message)) {
            return fail("schema migration " + std::to_string(step.version) + " failed: " + message);
        }
    }
    std::string message;
    // PRAGMA takes no parameters; the number is the program's own constant.
    if (!exec_sqlite(db, "PRAGMA user_version = " + std::to_string(schema_version()), message) ||
        !exec_sqlite(db, "COMMIT", message)) {
        return fail("cannot store the schema version: " + message);
    }
    return true;
}

// Columns declared @BYTES@ have to be compared through this function, since a text never equals a
// blob in SQLite. The bytes are copied, so the caller's may go right after.
void bind_bytes(sqlite3_stmt* statement, int parameter, std::string_view bytes) {
    // A non-null pointer even for "": a null one would bind NULL.
    sqlite3_bind_blob64(statement, parameter, bytes.empty() ? "" : bytes.data(), bytes.size(),
                        SQLITE_TRANSIENT);
}

// sql must have the station as ?1 and no other parameter. Matching no row is a success.
bool exec_for_station(sqlite3* db, std::string_view sql, const std::string& station,
                      std::string& error) {
    auto statement = prepare(db, sql, error);
    if (!statement) return false;
    bind_bytes(statement.get(), 1, station);
    if (sqlite3_step(statement.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

// Unlike bind_bytes, a view without data binds NULL here; a view of an empty std::string binds an
// empty text.
void bind_text(sqlite3_stmt* statement, int parameter, std::string_view text) {
    sqlite3_bind_text64(statement, parameter, text.data(), text.size(), SQLITE_TRANSIENT,
                        SQLITE_UTF8);
}

// With first = 1, id goes to ?1 and reason_class, the last of the 24 columns, to ?24.
void bind_row(sqlite3_stmt* s, const run_row& row, int first) {
    for (int column = 0; column < row_columns; ++column) {
        const run_cell cell = cell_of(row, column);
        const int parameter = first + column;
        if (cell.null) {
            sqlite3_bind_null(s, parameter);
            continue;
        }
        switch (run_columns[static_cast<std::size_t>(column)].kind) {
            case column_kind::text:
                bind_text(s, parameter, cell.text);
                break;
            case column_kind::bytes:
                bind_bytes(s, parameter, cell.text);
                break;
            case column_kind::int32:
            case column_kind::int64:
            case column_kind::flag:
                sqlite3_bind_int64(s, parameter, cell.number);
                break;
        }
    }
}

// first is 0-based, unlike bind_row's: 0 when the row's columns open the result, 1 when a sequence
// stands before them, as in spool::front.
result<run_row> read_row(sqlite3_stmt* s, int first) {
    run_row row;
    for (int column = 0; column < row_columns; ++column) {
        const int at = first + column;
        std::optional<std::string> text;
        // NULL has to stay apart from an empty text, because a NULL header_lines means a row
        // without a header.
        if (sqlite3_column_type(s, at) != SQLITE_NULL) text = column_string(s, at);
        if (const checked set = set_cell(row, column, text); !set) return failure{set.reason()};
    }
    // Comes after the last cell, so that it has the whole row; rows stored before the class had a
    // column get theirs here.
    fill_reason_class(row);
    return row;
}

// A row that cannot be read does not cost the others: it is left out, and reported if say is set.
std::vector<run_row> read_rows(sqlite3_stmt* statement, const record_notice& say) {
    std::vector<run_row> rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        result<run_row> row = read_row(statement, 0);
        if (row)
            rows.push_back(std::move(*row));
        else if (say)
            say("a row of the record cannot be read and is left out: " + row.reason());
    }
    return rows;
}

// values[0] is bound to ?1, values[1] to ?2 and so on. Each cell comes back as a string, NULL as
// an empty one. A statement without results, such as an INSERT, succeeds with no rows.
result<sql_rows> sqlite_cells(sqlite3* db, const std::string& sql,
                              const std::vector<sql_parameter>& values) {
    std::string error;
    auto statement = prepare(db, sql, error);
    if (!statement) return failure{error};
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int parameter = static_cast<int>(i) + 1;
        if (values[i].bytes)
            bind_bytes(statement.get(), parameter, values[i].value);
        else
            bind_text(statement.get(), parameter, values[i].value);
    }
    sql_rows rows;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        std::vector<std::string>& row = rows.emplace_back();
        for (int c = 0; c < sqlite3_column_count(statement.get()); ++c)
            row.push_back(column_string(statement.get(), c));
    }
    // The loop also ends on an error; then the rows gathered so far are given up for the failure.
    if (step != SQLITE_DONE) return failure{sqlite3_errmsg(db)};
    return rows;
}
