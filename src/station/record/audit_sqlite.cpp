/*
 * Keeps hash-chained audit entries in a SQLite table, one chain per station, ordered by seq. An
 * append reads the station's last seq and hash, builds the next entry from them and inserts it
 * within one transaction. The trail object opens and commits that transaction itself, while code
 * that already has one open calls the free function and commits with its own change. Opening a
 * trail checks for the file and the table first; after that one mutex makes calls on the single
 * connection take turns.
 */
#include "audit_sqlite.h"

#include <mutex>

#include "schema.h"
#include "sqlite_db.h"

namespace {

// Adds to what entries already holds, from rows whose audit_columns start at column 0. If a step
// fails midway, the rows read so far stay in the list.
bool read_entries(sqlite3* db, sqlite3_stmt* statement, std::vector<audit_entry>& entries,
                  std::string& error) {
    int status = SQLITE_ROW;
    while ((status = sqlite3_step(statement)) == SQLITE_ROW)
        entries.push_back(read_audit_entry(statement, 0));
    if (status == SQLITE_DONE) return true;
    error = sqlite3_errmsg(db);
    return false;
}

bool has_audit_table(sqlite3* db, std::string& error) {
    auto statement =
        prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'audit'", error);
    if (!statement) return false;
    const int status = sqlite3_step(statement.get());
    if (status == SQLITE_ROW) return true;
    error = status == SQLITE_DONE ? "the record has no audit trail (schema version older than " +
                                        std::to_string(schema_version()) + ")"
                                  : sqlite3_errmsg(db);
    return false;
}

// The public methods hold the mutex for their whole run and it is not recursive, so the reader
// callbacks in verify must not lock it again.
class sqlite_audit final : public audit_trail {
public:
    sqlite_audit(sqlite_handle db, std::string station)
        : db_(std::move(db)), station_(std::move(station)) {}

    bool append(const audit_event& event, audit_entry& written, std::string& error) override {
        std::lock_guard lock(mutex_);
        // IMMEDIATE takes the write lock before the last entry is read; a plain BEGIN would ask
        // for it at the insert, after another connection may have appended.
        if (!exec_sqlite(db_.get(), "BEGIN IMMEDIATE", error)) return false;
        std::string ignored;
        // A COMMIT can fail on a busy file and leave the transaction open, which would make the
        // next BEGIN fail too. The rollback's own message goes to ignored, so error keeps the
        // first cause.
        if (!append_audit_sqlite(db_.get(), station_, event, written, error) ||
            !exec_sqlite(db_.get(), "COMMIT", error)) {
            exec_sqlite(db_.get(), "ROLLBACK", ignored);
            return false;
        }
        return true;
    }

    bool list(const audit_query& query, std::vector<audit_entry>& entries,
              std::string& error) override {
        std::lock_guard lock(mutex_);
        // Limit 50 with offset 100 gives the 101st to the 150th newest entries. An entry appended
        // between two pages shifts the rest by one, so the next page repeats one entry.
        auto statement = prepare(db_.get(),
                                 "SELECT " + std::string(audit_columns) +
                                     " FROM audit WHERE station = ?1 ORDER BY seq DESC LIMIT ?2 "
                                     "OFFSET ?3",
                                 error);
        if (!statement) return false;
        entries.clear();
        bind_bytes(statement.get(), 1, station_);
        sqlite3_bind_int64(statement.get(), 2, static_cast<sqlite3_int64>(query.limit));
        sqlite3_bind_int64(statement.get(), 3, static_cast<sqlite3_int64>(query.offset));
        return read_entries(db_.get(), statement.get(), entries, error);
    }

    bool verify(const std::optional<std::string>& station, audit_verdict& verdict,
                std::string& error) override {
        std::lock_guard lock(mutex_);
        // One read transaction: the walk sees one state of the file throughout.
        if (!exec_sqlite(db_.get(), "BEGIN", error)) return false;
        audit_reader reader{
            [this](std::vector<std::string>& stations, std::string& error) {
                auto statement = prepare(
                    db_.get(), "SELECT DISTINCT station FROM audit ORDER BY station", error);
                if (!statement) return false;
                int status = SQLITE_ROW;
                while ((status = sqlite3_step(statement.get())) == SQLITE_ROW)
                    stations.push_back(column_string(statement.get(), 0));
                if (status == SQLITE_DONE) return true;
                error = sqlite3_errmsg(db_.get());
                return false;
            },
            [this](const std::string& name, std::int64_t after, std::size_t limit,
                   std::vector<audit_entry>& entries, std::string& error) {
                // Pages go by seq, not by offset: after 200 with limit 100 gives up to 100
                // entries, starting at the first seq above 200 even if 201 is absent.
                auto statement = prepare(db_.get(),
                                         "SELECT " + std::string(audit_columns) +
                                             " FROM audit WHERE station = ?1 AND seq > ?2 ORDER "
                                             "BY seq LIMIT ?3",
                                         error);
                if (!statement) return false;
                bind_bytes(statement.get(), 1, name);
                sqlite3_bind_int64(statement.get(), 2, after);
                sqlite3_bind_int64(statement.get(), 3, static_cast<sqlite3_int64>(limit));
                return read_entries(db_.get(), statement.get(), entries, error);
            }};
        const bool read = verify_audit_chains(reader, station, verdict, error);
        std::string ignored;
        // Nothing was written, so this just ends the read transaction, also after a failed walk;
        // left open, it would block the next BEGIN.
        exec_sqlite(db_.get(), "COMMIT", ignored);
        return read;
    }

private:
    std::mutex mutex_;
    sqlite_handle db_;
    const std::string station_;
};

}  // namespace

// A table name can't be a bound parameter, so it is pasted into the statement and must not come
// from input. The nine placeholders follow audit_columns; a new column also needs changes in the
// bind and read functions below.
std::string insert_audit_sql(std::string_view table) {
    return "INSERT INTO " + std::string(table) + " (" + std::string(audit_columns) +
           ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
}

// Parameters count from 1 and result columns from 0: seq is ?2 here and first + 1 in
// read_audit_entry. SQLite doesn't hold a BLOB equal to a TEXT, so station is bound by the same
// helper as in the lookups.
void bind_audit_entry(sqlite3_stmt* statement, const audit_entry& entry) {
    bind_bytes(statement, 1, entry.station);
    sqlite3_bind_int64(statement, 2, entry.seq);
    bind_text(statement, 3, entry.at);
    bind_bytes(statement, 4, entry.user);
    bind_text(statement, 5, entry.role);
    bind_bytes(statement, 6, entry.address);
    bind_text(statement, 7, entry.action);
    bind_bytes(statement, 8, entry.detail);
    bind_text(statement, 9, entry.hash);
}

audit_entry read_audit_entry(sqlite3_stmt* statement, int first) {
    audit_entry entry;
    entry.station = column_string(statement, first);
    entry.seq = sqlite3_column_int64(statement, first + 1);
    entry.at = column_string(statement, first + 2);
    entry.user = column_string(statement, first + 3);
    entry.role = column_string(statement, first + 4);
    entry.address = column_string(statement, first + 5);
    entry.action = column_string(statement, first + 6);
    entry.detail = column_string(statement, first + 7);
    entry.hash = column_string(statement, first + 8);
    return entry;
}

bool append_audit_sqlite(sqlite3* db, const std::string& station, const audit_event& event,
                         audit_entry& written, std::string& error) {
    // Autocommit is off while a transaction is open. This can't tell BEGIN from BEGIN IMMEDIATE;
    // taking the write lock early is up to the caller.
    if (sqlite3_get_autocommit(db) != 0) {
        error = "an audit entry is appended inside a write transaction";
        return false;
    }
    auto last = prepare(
        db, "SELECT seq, hash FROM audit WHERE station = ?1 ORDER BY seq DESC LIMIT 1", error);
    if (!last) return false;
    bind_bytes(last.get(), 1, station);
    // A station without entries keeps these starting values, 0 and the genesis hash, in place of a
    // last entry.
    std::int64_t seq = 0;
    std::string hash(audit_genesis_hash);
    const int status = sqlite3_step(last.get());
    if (status == SQLITE_ROW) {
        seq = sqlite3_column_int64(last.get(), 0);
        hash = column_string(last.get(), 1);
    } else if (status != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    const audit_entry entry = make_audit_entry(station, seq, hash, event);
    auto insert = prepare(db, insert_audit_sql("audit"), error);
    if (!insert) return false;
    bind_audit_entry(insert.get(), entry);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    written = entry;
    return true;
}

std::unique_ptr<audit_trail> open_sqlite_audit(const std::filesystem::path& file,
                                               const std::string& station, std::string& error) {
    // Never a new file: a trail to read or verify is in a record the station made.
    std::error_code missing;
    // The overload with an error code doesn't throw; a path that can't be checked counts as
    // missing.
    if (!std::filesystem::exists(file, missing)) {
        error = "there is no record " + file.string();
        return nullptr;
    }
    auto db = open_sqlite(file, error);
    if (!db) return nullptr;
    if (!has_audit_table(db.get(), error)) {
        error = file.string() + ": " + error;
        return nullptr;
    }
    return std::make_unique<sqlite_audit>(std::move(db), station);
}
