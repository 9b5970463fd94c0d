/*
 * Keeps the audit chains in a PostgreSQL table and, when given a spool, goes on chaining there
 * while the server is away. An append reads the chain's last entry and inserts the next one in one
 * transaction, under a lock per station. Entries in the spool already have their number and hash,
 * so they are sent unchanged, and before any new entry goes to the server. The trail's mutex
 * guards the connection, the spool and the remembered head of the chain, which lets an entry be
 * chained without asking the server.
 */
#include "audit_postgresql.h"

#include <atomic>
#include <mutex>

#include "number_text.h"
#include "pg_db.h"
#include "schema.h"
#include "spool.h"

namespace {

// An entry's columns as the audit_columns list names them, each bound with its type.
pg_params entry_params(const audit_entry& entry) {
    // The order must be that of audit_columns, since both INSERTs name those columns and bind
    // these values as $1 to $9.
    pg_params params;
    params.bytes(entry.station);
    params.number(entry.seq, pg_int8_oid);
    params.text(entry.at);
    params.bytes(entry.user);
    params.text(entry.role);
    params.bytes(entry.address);
    params.text(entry.action);
    params.bytes(entry.detail);
    params.text(entry.hash);
    return params;
}

// The lock of one station's chain: the class number, and the station's hash as the key (two
// stations that share a hash only wait for each other).
constexpr std::string_view chain_lock =
    "SELECT pg_advisory_xact_lock(1952740713, hashtext(encode($1, 'hex')))";

// Columns are read by position, 0 for station to 8 for hash, so a query whose result comes here
// must select audit_columns.
std::vector<audit_entry> read_entries(const PGresult* result) {
    std::vector<audit_entry> entries;
    for (int t = 0; t < PQntuples(result); ++t) {
        audit_entry entry;
        entry.station = pg_bytes(result, t, 0);
        // An entry whose number cannot be read is left out: the chain's check then fails there.
        const std::optional<std::int64_t> seq =
            number_from_text<std::int64_t>(pg_text(result, t, 1));
        if (!seq) continue;
        entry.seq = *seq;
        entry.at = pg_text(result, t, 2);
        entry.user = pg_bytes(result, t, 3);
        entry.role = pg_text(result, t, 4);
        entry.address = pg_bytes(result, t, 5);
        entry.action = pg_text(result, t, 6);
        entry.detail = pg_bytes(result, t, 7);
        entry.hash = pg_text(result, t, 8);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Public methods that use the connection, the spool or the head take mutex_ first; the private
// ones expect it to be held and must not lock it again.
class postgresql_audit final : public audit_trail {
public:
    postgresql_audit(std::string url, pg_connection connection, std::string station,
                     std::unique_ptr<spool> kept)
        : url_(std::move(url)),
          connection_(std::move(connection)),
          station_(std::move(station)),
          spool_(std::move(kept)) {
        // Entries left from an earlier run count as waiting from the start, so the first append
        // tries to send them before its own.
        if (spool_) kept_ = spool_->audit_size(station_);
    }

    // Straight to the server while nothing waits in the spool; behind what waits there, chained
    // on the station's own head, while the server can't be reached.
    bool append(const audit_event& event, audit_entry& written, std::string& error) override {
        std::lock_guard lock(mutex_);
        // Waiting entries go first because they hold the next numbers: with 7 last on the server
        // and 8 and 9 in the spool, a direct append would make a second 8. If the send fails,
        // kept_ stays above 0 and the new entry goes behind them, so the send's error is not
        // needed.
        if (kept_ > 0) {
            std::string not_sent;
            send_kept_locked(not_sent);
        }
        if (kept_ == 0) {
            if (connected(error)) {
                if (append_here(event, written, error)) return true;
                // A refusal of a server that answers stands; a server gone takes the spool.
                if (!spool_ || PQstatus(connection_.get()) == CONNECTION_OK) return false;
            } else if (!spool_) {
                return false;
            }
        }
        // Without a spool kept_ is 0 and the branch above has returned, so spool_ is set here. The
        // spool's newest entry is the end of the chain; when the spool is empty, the head
        // remembered from the last append takes its place.
        std::optional<spool::audit_item> last = spool_->audit_end(station_, true);
        if (last) head_ = last->entry;
        // A station started without its server and with an empty spool does not know the last
        // number or hash. Starting at 1 could clash with entries the server holds, so the event is
        // refused.
        if (!head_) {
            error += "; the trail's last entry is not known to chain on";
            return false;
        }
        const audit_entry entry = make_audit_entry(station_, head_->seq, head_->hash, event);
        if (!spool_->append_audit(entry, error)) {
            error = "the spool " + spool_->file().string() + " refused it: " + error;
            return false;
        }
        // The count and the head move after the spool has taken the entry; a refused one must
        // leave no gap in the numbers.
        ++kept_;
        head_ = entry;
        written = entry;
        return true;
    }

    // Without this, an entry spooled later would chain on an older head and take a number the
    // server already holds.
    void appended_elsewhere(const audit_entry& entry) override {
        std::lock_guard lock(mutex_);
        head_ = entry;
    }

    std::size_t kept() override { return kept_; }

    bool send_kept(std::string& error) override {
        std::lock_guard lock(mutex_);
        return send_kept_locked(error);
    }

    // Reads the server's table alone, so entries still in the spool do not show here until they
    // are sent. A limit of 50 with an offset of 100 gives the 101st to the 150th newest.
    bool list(const audit_query& query, std::vector<audit_entry>& entries,
              std::string& error) override {
        std::lock_guard lock(mutex_);
        if (!connected(error)) return false;
        pg_params params;
        params.bytes(station_);
        params.number(static_cast<long long>(query.limit), pg_int8_oid);
        params.number(static_cast<long long>(query.offset), pg_int8_oid);
        auto result = params.exec(connection_.get(),
                                  "SELECT " + std::string(audit_columns) +
                                      " FROM audit WHERE station = $1 ORDER BY seq DESC LIMIT $2 "
                                      "OFFSET $3");
        if (!pg_succeeded(result)) return failed(result, error);
        entries = read_entries(result.get());
        return true;
    }

    bool verify(const std::optional<std::string>& station, audit_verdict& verdict,
                std::string& error) override {
        std::lock_guard lock(mutex_);
        if (!connected(error)) return false;
        // One snapshot for the whole walk.
        if (!run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", error)) return false;
        audit_reader reader{
            [this](std::vector<std::string>& stations, std::string& error) {
                pg_reply result(PQexecParams(connection_.get(),
                                             "SELECT DISTINCT station FROM audit ORDER BY station",
                                             0, nullptr, nullptr, nullptr, nullptr, 0));
                if (!pg_succeeded(result)) return failed(result, error);
                for (int t = 0; t < PQntuples(result.get()); ++t)
                    stations.push_back(pg_bytes(result.get(), t, 0));
                return true;
            },
            [this](const std::string& name, std::int64_t after, std::size_t limit,
                   std::vector<audit_entry>& entries, std::string& error) {
                // Paging goes by number, not by offset: after a page that ends at 1000, the next
                // query asks for seq > 1000.
                pg_params params;
                params.bytes(name);
                params.number(after, pg_int8_oid);
                params.number(static_cast<long long>(limit), pg_int8_oid);
                auto result = params.exec(connection_.get(),
                                          "SELECT " + std::string(audit_columns) +
                                              " FROM audit WHERE station = $1 AND seq > $2 ORDER "
                                              "BY seq LIMIT $3");
                if (!pg_succeeded(result)) return failed(result, error);
                entries = read_entries(result.get());
                return true;
            }};
        // A broken chain counts as read and ends in COMMIT; the verdict carries the fault. Either
        // way the transaction must end, or the connection's next BEGIN would still be inside it.
        // The end's own error is dropped to keep that of the failed read.
        const bool read = verify_audit_chains(reader, station, verdict, error);
        std::string ignored;
        run(read ? "COMMIT" : "ROLLBACK", ignored);
        return read;
    }

private:
    // The entry is inserted and committed alone. On failure the ROLLBACK writes to `ignored`, so
    // `error` keeps the first cause; on a lost connection there is nothing left to roll back from
    // here.
    bool append_here(const audit_event& event, audit_entry& written, std::string& error) {
        if (!run("BEGIN", error)) return false;
        std::string ignored;
        if (!append_audit_postgresql(connection_.get(), station_, event, written, error) ||
            !run("COMMIT", error)) {
            if (PQstatus(connection_.get()) == CONNECTION_OK) run("ROLLBACK", ignored);
            return false;
        }
        // Set after the COMMIT, as an entry that was rolled back must not become the one the next
        // is chained on.
        head_ = written;
        return true;
    }

    // The spool's entries, oldest first, each as it was chained: one transaction each, under the
    // chain's lock. An entry the server has already (sent before the spool could drop it) is
    // dropped; one whose number the server holds with another hash stops the send, kept.
    bool send_kept_locked(std::string& error) {
        while (kept_ > 0) {
            const std::optional<spool::audit_item> front = spool_->audit_end(station_, false);
            // No front entry can mean an empty spool or one that failed to read; counting again
            // tells them apart, and zero ends the send as done.
            if (!front) {
                kept_ = spool_->audit_size(station_);
                if (kept_ == 0) return true;
                error = "the spool " + spool_->file().string() + " can't be read";
                return false;
            }
            if (!connected(error)) return false;
            const audit_entry& entry = front->entry;
            std::string ignored;
            if (!run("BEGIN", error)) return false;
            pg_params keyed;
            keyed.bytes(entry.station);
            // The same lock as in append_audit_postgresql, so a send and an append by another
            // connection cannot interleave on one station's chain.
            auto locked = keyed.exec(connection_.get(), std::string(chain_lock));
            const pg_params params = entry_params(entry);
            // A failed lock is passed on as the result, so the check below handles both failures
            // and nothing is inserted without the lock.
            auto inserted =
                pg_succeeded(locked)
                    ? params.exec(connection_.get(),
                                  "INSERT INTO audit (" + std::string(audit_columns) +
                                      ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT "
                                      "(station, seq) DO NOTHING RETURNING hash")
                    : std::move(locked);
            if (!pg_succeeded(inserted)) {
                failed(inserted, error);
                if (PQstatus(connection_.get()) == CONNECTION_OK) run("ROLLBACK", ignored);
                return false;
            }
            // With DO NOTHING, RETURNING gives a row when the entry was inserted and none when its
            // number was taken. The stored hash then decides: an equal one means this very entry
            // arrived earlier, and it can leave the spool.
            if (PQntuples(inserted.get()) == 0) {
                pg_params at;
                at.bytes(entry.station);
                at.number(entry.seq, pg_int8_oid);
                auto there = at.exec(connection_.get(),
                                     "SELECT hash FROM audit WHERE station = $1 AND seq = $2");
                const bool same = pg_succeeded(there) && PQntuples(there.get()) == 1 &&
                                  pg_text(there.get(), 0, 0) == entry.hash;
                if (!same) {
                    error = "the server's trail holds another entry " + std::to_string(entry.seq) +
                            " of this station than the spool";
                    run("ROLLBACK", ignored);
                    return false;
                }
            }
            if (!run("COMMIT", error)) return false;
            // The order matters: commit, then remove. A stop between the two leaves the entry in
            // both places, which the hash comparison settles on the next send; removing first
            // could lose it.
            if (!spool_->remove_audit(front->sequence, error)) return false;
            --kept_;
        }
        return true;
    }

    // A connection lost since the last call is made anew.
    bool connected(std::string& error) {
        // connection_ may be null, as when the station started without its server. A server that
        // went away is noticed when a call fails, so it is the call after that one which connects
        // again here.
        if (connection_ && PQstatus(connection_.get()) == CONNECTION_OK) return true;
        connection_ = pg_connect(url_);
        if (connection_) return true;
        error = "the record's server can't be reached";
        return false;
    }

    bool run(const char* sql, std::string& error) {
        pg_reply result(PQexec(connection_.get(), sql));
        // failed returns false, so this both fills `error` and gives the result.
        return pg_succeeded(result) || failed(result, error);
    }

    bool failed(const pg_reply& result, std::string& error) {
        error = pg_error(connection_.get(), result);
        return false;
    }

    const std::string url_;
    std::mutex mutex_;
    pg_connection connection_;
    const std::string station_;
    std::unique_ptr<spool> spool_;      // none: entries the server refuses wait in memory
    std::atomic<std::size_t> kept_{0};  // read by the status without the trail's lock
    // Empty until an append, an entry from another connection or the spool sets it.
    std::optional<audit_entry> head_;   // the last entry of the chain the station knows
};

}  // namespace

// Leaves the COMMIT to the caller, so the entry stands or falls with the change it records;
// `written` is not final before that.
bool append_audit_postgresql(PGconn* connection, const std::string& station,
                             const audit_event& event, audit_entry& written, std::string& error) {
    // The lock lasts until the transaction ends. Outside one it would be gone after its own
    // statement, and two writers could read the same last entry and both take the next number. A
    // transaction already failed is refused here too.
    if (PQtransactionStatus(connection) != PQTRANS_INTRANS) {
        error = "an audit entry is appended inside a transaction";
        return false;
    }
    pg_params keyed;
    keyed.bytes(station);
    auto locked = keyed.exec(connection, std::string(chain_lock));
    if (!pg_succeeded(locked)) {
        error = pg_error(connection, locked);
        return false;
    }
    // Read after the lock is held, so no other writer that takes the lock can add an entry between
    // this read and the INSERT.
    auto last = keyed.exec(connection,
                           "SELECT seq, hash FROM audit WHERE station = $1 ORDER BY seq DESC "
                           "LIMIT 1");
    if (!pg_succeeded(last)) {
        error = pg_error(connection, last);
        return false;
    }
    // These stand for a station with no entries: the first one gets number 1 and chains on the
    // genesis hash. If the last row is number 7, the new entry gets 8 and that row's hash.
    std::int64_t seq = 0;
    std::string hash(audit_genesis_hash);
    if (PQntuples(last.get()) == 1) {
        const std::optional<std::int64_t> last_seq =
            number_from_text<std::int64_t>(pg_text(last.get(), 0, 0));
        if (!last_seq) {
            error = "the audit trail's last entry has no number";
            return false;
        }
        seq = *last_seq;
        hash = pg_text(last.get(), 0, 1);
    }
    const audit_entry entry = make_audit_entry(station, seq, hash, event);
    const pg_params params = entry_params(entry);
    auto inserted = params.exec(connection, "INSERT INTO audit (" + std::string(audit_columns) +
                                                ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)");
    if (!pg_succeeded(inserted)) {
        error = pg_error(connection, inserted);
        return false;
    }
    written = entry;
    return true;
}

// An empty `spool_file` means no spool: an unreachable server then fails the opening, where with a
// spool the trail starts with a null connection that a later call replaces.
std::unique_ptr<audit_trail> open_postgresql_audit(const std::string& url,
                                                   const std::string& station, std::string& error,
                                                   const std::filesystem::path& spool_file) {
    auto connection = pg_connect(url);
    if (!connection && !spool_file.empty()) {
        // A station started while its server is away keeps its trail all the same: the entries
        // wait in the spool, chained on what waits there already, or in the writer's memory, and
        // reach the server once it is back.
        std::unique_ptr<spool> kept = spool::open(spool_file, error);
        if (!kept) return nullptr;
        return std::make_unique<postgresql_audit>(url, nullptr, station, std::move(kept));
    }
    if (!connection) {
        error = "the record's server can't be reached";
        return nullptr;
    }
    // to_regclass gives NULL for a missing table instead of an error, so the answer is a plain t
    // or f and a failed query stays a separate case.
    pg_reply table(PQexec(connection.get(), "SELECT to_regclass('audit') IS NOT NULL"));
    if (!pg_succeeded(table)) {
        error = pg_error(connection.get(), table);
        return nullptr;
    }
    if (pg_text(table.get(), 0, 0) != "t") {
        error = "the record has no audit trail (schema version older than " +
                std::to_string(schema_version()) + ")";
        return nullptr;
    }
    std::unique_ptr<spool> kept;
    // Opened with the server present too, so that a later outage finds it ready and entries left
    // in it can be sent.
    if (!spool_file.empty()) {
        kept = spool::open(spool_file, error);
        if (!kept) return nullptr;
    }
    return std::make_unique<postgresql_audit>(url, std::move(connection), station, std::move(kept));
}
