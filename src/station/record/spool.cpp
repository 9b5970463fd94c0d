/*
 * Keeps two queues in one SQLite file, run writes in pending and audit entries in audit_pending,
 * each ordered by a sequence number that SQLite assigns and that a caller hands back to drop an
 * item. spool::open brings the file to the current layout before it hands out an object, so the
 * other methods take the tables as given. Run writes go in with append, come out oldest first with
 * front and leave with remove; a trigger takes their deliveries along. One run can have several
 * writes queued, which is why latest_rows picks the last one per id.
 */
#include "spool.h"

#include "audit_sqlite.h"
#include "number_text.h"
#include "outbox_sql.h"
#include "schema.h"

namespace {

// The spool's own layout, version 1: the runs table's columns behind an order number. A row
// keeps the types of the record's schema; it is this file's, not the server's, so the server's
// migrations never touch it.
// Version 2: the work order's columns (a spool of version 1 gains them, its rows under no order).
// Version 3: who started each run.
// Version 4: the reason class.
// Version 5: the webhooks' deliveries (below).
// Version 6: the audit entries the server could not take yet, each as the station chained it.
constexpr int spool_version = 6;
// The whole table as a new file gets it, later columns included, so none of the ALTER texts below
// runs on it. The names must match run_columns, because the inserts and selects are built from
// row_column_list(). id is not unique: each write of a run is a row of its own. AUTOINCREMENT
// keeps a removed sequence from being given to a later write.
constexpr std::string_view spool_table = R"(
CREATE TABLE IF NOT EXISTS pending (
    sequence INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL,
    station BLOB NOT NULL,
    port BLOB NOT NULL,
    serial BLOB NOT NULL,
    product_id INTEGER NOT NULL,
    firmware_name BLOB NOT NULL,
    firmware_sha256 TEXT NOT NULL,
    header_lines BIGINT,
    header_product BLOB,
    header_firmware BLOB,
    header_date BLOB,
    header_comment BLOB,
    started_at TEXT NOT NULL,
    finished_at TEXT NOT NULL,
    result TEXT NOT NULL,
    step BLOB NOT NULL,
    reason BLOB NOT NULL,
    version BLOB NOT NULL,
    trace_kept BOOLEAN NOT NULL,
    order_id TEXT NOT NULL DEFAULT '',
    app_version BLOB NOT NULL DEFAULT '',
    readback_sha256 TEXT NOT NULL DEFAULT '',
    operator BLOB NOT NULL DEFAULT '',
    reason_class BLOB NOT NULL DEFAULT ''
);
)";
// What a spool of an earlier layout lacks, by the layout that added it.
constexpr std::string_view spool_version_2 = R"(
ALTER TABLE pending ADD COLUMN order_id TEXT NOT NULL DEFAULT '';
ALTER TABLE pending ADD COLUMN app_version BLOB NOT NULL DEFAULT '';
ALTER TABLE pending ADD COLUMN readback_sha256 TEXT NOT NULL DEFAULT '';
)";
// SQLite adds a NOT NULL column only with a default that is not NULL; the writes already queued
// take the empty one.
constexpr std::string_view spool_version_3 = R"(
ALTER TABLE pending ADD COLUMN operator BLOB NOT NULL DEFAULT '';
)";
constexpr std::string_view spool_version_4 =
    "ALTER TABLE pending ADD COLUMN reason_class BLOB NOT NULL DEFAULT '';";
// Version 5: the webhooks' deliveries of a run's end, beside the write they came with and gone
// with it in the same statement, so that they reach the server in the run's transaction.
constexpr int deliveries_version = 5;
// sequence is the pending row's number and repeats when one write has several deliveries; seq is
// the delivery's own number. Because the trigger does the clean-up, a DELETE on pending is enough
// to drop a write whole.
constexpr std::string_view spool_deliveries = R"(
CREATE TABLE IF NOT EXISTS pending_deliveries (
    sequence INTEGER NOT NULL,
    id TEXT NOT NULL,
    station BLOB NOT NULL,
    receiver BLOB NOT NULL,
    body BLOB NOT NULL,
    seq BIGINT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS pending_deliveries_of ON pending_deliveries (sequence);
CREATE TRIGGER IF NOT EXISTS pending_deliveries_gone AFTER DELETE ON pending BEGIN
    DELETE FROM pending_deliveries WHERE sequence = old.sequence;
END;
)";
// The order counts twice: the insert in append binds its values by it, and spool_deliveries_of
// reads the cells back by position.
constexpr std::string_view delivery_columns = "id, station, receiver, body, seq, created_at";
constexpr int audit_version = 6;
// Created without IF NOT EXISTS, since it runs only below version 6 and in the transaction that
// stores the new version. sequence orders the queue, while seq is the entry's number in its
// station's chain.
constexpr std::string_view spool_audit = R"(
CREATE TABLE audit_pending (
    sequence INTEGER PRIMARY KEY AUTOINCREMENT,
    station BLOB NOT NULL,
    seq INTEGER NOT NULL,
    at TEXT NOT NULL,
    "user" BLOB NOT NULL,
    role TEXT NOT NULL,
    address BLOB NOT NULL,
    action TEXT NOT NULL,
    detail BLOB NOT NULL,
    hash TEXT NOT NULL
);
)";

}  // namespace

// A new file reports user_version 0, which here means that no table exists yet.
std::unique_ptr<spool> spool::open(const std::filesystem::path& file, std::string& error) {
    auto db = open_sqlite(file, error);
    if (!db) return nullptr;
    auto version_query = prepare(db.get(), "PRAGMA user_version", error);
    if (!version_query || sqlite3_step(version_query.get()) != SQLITE_ROW) return nullptr;
    const int version = sqlite3_column_int(version_query.get(), 0);
    // Ends the read, so that no statement of this connection is still open when the layout
    // changes.
    version_query.reset();
    if (version > spool_version) {
        error = file.string() + ": the spool's version " + std::to_string(version) +
                " is newer than this station knows (" + std::to_string(spool_version) + ")";
        return nullptr;
    }
    // One script and one transaction, so the tables and the version number change together.
    // Version 0 gets the full table, the deliveries and the audit table; version 3 gets only
    // reason_class, the deliveries and the audit table; version 5 gets only the audit table;
    // version 6 just has its number stored again.
    if (!exec_sqlite(db.get(),
                     "BEGIN IMMEDIATE;" +
                         (version == 0 ? std::string(spool_table)
                                       : std::string(version < 2 ? spool_version_2 : "") +
                                             std::string(version < 3 ? spool_version_3 : "") +
                                             std::string(version < 4 ? spool_version_4 : "")) +
                         std::string(version < deliveries_version ? spool_deliveries : "") +
                         std::string(version < audit_version ? spool_audit : "") +
                         "PRAGMA user_version = " + std::to_string(spool_version) + ";COMMIT",
                     error)) {
        error = file.string() + ": " + error;
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<spool>(new spool(std::move(db), file));
}

// The leading :: names the free function of sqlite_db.h; without it the lookup would stop at this
// method.
void spool::wait_when_busy(bool wait) {
    ::wait_when_busy(db_.get(), wait);
}

// A plain insert, not an upsert: a second write of the same run queues behind the first. sequence
// is not among the columns, so SQLite assigns it. write_row_sqlite calls the function given here
// only when the row has deliveries, inside the transaction that holds the row.
bool spool::append(const run_row& row, std::string& error) {
    return write_row_sqlite(
        db_.get(),
        in_dialect(
            "INSERT INTO pending (" + row_column_list() + ") VALUES (" + row_parameters() + ")",
            sql_dialect::sqlite),
        row,
        [&](std::string& failed) {
            // sequence is the table's rowid, so this is the number the row just got. It has to be
            // read before the loop, as each delivery's insert changes the last rowid.
            const std::string sequence = std::to_string(sqlite3_last_insert_rowid(db_.get()));
            for (const outbox_delivery& delivery : row.deliveries) {
                std::vector<sql_parameter> values = insert_parameters(delivery);
                // The sequence goes in front as ?1 and moves the delivery's own values to ?2
                // through ?7.
                values.insert(values.begin(), {sequence});
                // sqlite_cells binds texts and blobs, not numbers, hence the CASTs for the two
                // integers.
                const result<sql_rows> added = sqlite_cells(
                    db_.get(),
                    "INSERT INTO pending_deliveries (sequence, " + std::string(delivery_columns) +
                        ") VALUES (CAST(?1 AS INTEGER), ?2, ?3, ?4, ?5, CAST(?6 AS INTEGER), ?7)",
                    values);
                // Returning false makes write_row_sqlite roll back the row and the deliveries
                // already added.
                if (!added) {
                    failed = added.reason();
                    return false;
                }
            }
            return true;
        },
        error);
}

namespace {
// The deliveries that came with the write `sequence`, in the order they were made.
std::vector<outbox_delivery> spool_deliveries_of(sqlite3* db, std::int64_t sequence) {
    // The table declares no integer key, so its implicit rowid keeps the order of insertion.
    const result<sql_rows> rows =
        sqlite_cells(db,
                     "SELECT " + std::string(delivery_columns) +
                         " FROM pending_deliveries WHERE sequence = CAST(?1 AS INTEGER) ORDER BY "
                         "rowid",
                     {{std::to_string(sequence)}});
    std::vector<outbox_delivery> deliveries;
    if (!rows) return deliveries;
    for (const std::vector<std::string>& row : *rows) {
        outbox_delivery delivery;
        // The positions are those of delivery_columns, 0 for id to 5 for created_at; a change
        // there must be made here too.
        delivery.id = row.at(0);
        delivery.station = row.at(1);
        delivery.receiver = row.at(2);
        delivery.body = row.at(3);
        delivery.seq = number_from_text<std::int64_t>(row.at(4)).value_or(0);
        delivery.created_at = row.at(5);
        deliveries.push_back(std::move(delivery));
    }
    return deliveries;
}
}  // namespace

outbox_waiting spool::waiting_deliveries(const std::string& station,
                                         const std::vector<std::string>& receivers) {
    outbox_waiting waiting;
    for (const std::string& receiver : receivers) {
        // The true beside each value binds it as a blob. Both columns hold blobs, and SQLite never
        // finds a text equal to a blob, even with the same bytes.
        const result<sql_rows> rows = sqlite_cells(
            db_.get(),
            "SELECT COUNT(*), MIN(created_at) FROM pending_deliveries WHERE station = ?1 AND "
            "receiver = ?2",
            {{station, true}, {receiver, true}});
        if (!rows || rows->empty()) continue;
        // An aggregate without GROUP BY gives one row even when nothing matches: the count is then
        // 0 and the NULL minimum arrives as an empty string.
        add_waiting(waiting, {number_from_text<std::size_t>(rows->front().at(0)).value_or(0),
                              rows->front().at(1)});
    }
    return waiting;
}

std::optional<spool::entry> spool::front() {
    std::string error;
    auto statement = prepare(
        db_.get(),
        "SELECT sequence, " + row_column_list() + " FROM pending ORDER BY sequence LIMIT 1", error);
    if (!statement) return std::nullopt;
    // A write that cannot be read back would hold every write behind it: it is dropped.
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        // Column 0 is the sequence, so the run's own columns start at 1.
        const std::int64_t sequence = sqlite3_column_int64(statement.get(), 0);
        result<run_row> row = read_row(statement.get(), 1);
        if (row) {
            row->deliveries = spool_deliveries_of(db_.get(), sequence);
            return entry{sequence, std::move(*row)};
        }
        // The reset lets the next step run the query from its start; without it LIMIT 1 would end
        // the loop. With 4 and 5 queued and 4 unreadable, 4 is deleted and the second pass returns
        // 5.
        sqlite3_reset(statement.get());
        // Without a successful delete the next pass would meet the same row again, so it stops
        // here.
        if (!remove(sequence)) return std::nullopt;
    }
    return std::nullopt;
}

// A sequence that is no longer there also gives true, since a DELETE that matches nothing still
// completes.
bool spool::remove(std::int64_t sequence) {
    std::string error;
    auto statement = prepare(db_.get(), "DELETE FROM pending WHERE sequence = ?1", error);
    if (!statement) return false;
    sqlite3_bind_int64(statement.get(), 1, sequence);
    wait_when_busy(false);
    const bool dropped = sqlite3_step(statement.get()) == SQLITE_DONE;
    wait_when_busy(true);
    return dropped;
}

// Counts writes, not runs: a run queued at its start and at its end counts twice. A failed query
// gives 0 as well.
std::size_t spool::size() {
    std::string error;
    auto statement = prepare(db_.get(), "SELECT COUNT(*) FROM pending", error);
    if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW) return 0;
    return static_cast<std::size_t>(sqlite3_column_int64(statement.get(), 0));
}

// With writes 1 and 3 of one run and 2 of another, the subquery keeps 3 and 2. The rows come in no
// promised order and without their deliveries.
std::vector<run_row> spool::latest_rows() {
    std::string error;
    auto statement = prepare(db_.get(),
                             "SELECT " + row_column_list() +
                                 " FROM pending WHERE sequence IN (SELECT MAX(sequence) FROM "
                                 "pending GROUP BY id)",
                             error);
    if (!statement) return {};
    return read_rows(statement.get());
}

// Also marks a queued 'running' write that has a later write of the same run behind it; as writes
// are sent oldest first, the later one still decides the result.
bool spool::mark_interrupted(const std::string& station, std::string& error) {
    return exec_for_station(db_.get(),
                            "UPDATE pending SET result = 'interrupted' WHERE station = ?1 AND "
                            "result = 'running'",
                            station, error);
}

// Entries must be added in the chain's order, because audit_end finds both ends by sequence and
// not by seq.
bool spool::append_audit(const audit_entry& entry, std::string& error) {
    auto statement = prepare(db_.get(), insert_audit_sql("audit_pending"), error);
    if (!statement) return false;
    bind_audit_entry(statement.get(), entry);
    if (sqlite3_step(statement.get()) == SQLITE_DONE) return true;
    error = sqlite3_errmsg(db_.get());
    return false;
}

// Empty both when the station has no entry here and when the query fails.
std::optional<spool::audit_item> spool::audit_end(const std::string& station, bool last) {
    std::string error;
    auto statement = prepare(db_.get(),
                             "SELECT sequence, " + std::string(audit_columns) +
                                 " FROM audit_pending WHERE station = ?1 ORDER BY sequence " +
                                 (last ? "DESC" : "") + " LIMIT 1",
                             error);
    if (!statement) return std::nullopt;
    bind_bytes(statement.get(), 1, station);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
    return audit_item{sqlite3_column_int64(statement.get(), 0),
                      read_audit_entry(statement.get(), 1)};
}

// Unlike remove, it leaves the connection's waiting as it is set, and it tells why a delete
// failed.
bool spool::remove_audit(std::int64_t sequence, std::string& error) {
    auto statement = prepare(db_.get(), "DELETE FROM audit_pending WHERE sequence = ?1", error);
    if (!statement) return false;
    sqlite3_bind_int64(statement.get(), 1, sequence);
    if (sqlite3_step(statement.get()) == SQLITE_DONE) return true;
    error = sqlite3_errmsg(db_.get());
    return false;
}

// Gives 0 on a failed query too.
std::size_t spool::audit_size(const std::string& station) {
    std::string error;
    auto statement =
        prepare(db_.get(), "SELECT COUNT(*) FROM audit_pending WHERE station = ?1", error);
    if (!statement) return 0;
    bind_bytes(statement.get(), 1, station);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return 0;
    return static_cast<std::size_t>(sqlite3_column_int64(statement.get(), 0));
}
