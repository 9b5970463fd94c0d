/*
 * Keeps work orders in a SQL database, the same code serving SQLite and PostgreSQL.
 * sql_order_store builds the statements and turns rows into orders, while an sql_link hides the
 * connection, parameter binding and error texts of one database. Reads go through select(), which
 * adds each order's counts from the runs. Changes go through audited(), which puts the statements,
 * the audit entry and any part outside the database into one transaction and reports the result as
 * an order_write. One mutex per store covers a whole operation, since all callers share a single
 * connection.
 */
#include "order_store.h"

#include <chrono>
#include <map>
#include <mutex>

#include "audit_postgresql.h"
#include "audit_sqlite.h"
#include "pg_db.h"
#include "record.h"
#include "schema.h"
#include "sqlite_db.h"

namespace {

// A statement's parameter, typed as the schema's column is.
struct sql_param {
    enum class kind { text, bytes, number, boolean } type;
    // Held as text whatever the kind: 250 is "250" and true is "1". The links turn numbers back
    // with std::stoll, so a number or boolean must be built by the helpers below, which write only
    // digits and a sign.
    std::string value;
};
sql_param text(std::string_view value) {
    return {sql_param::kind::text, std::string(value)};
}
sql_param bytes(std::string_view value) {
    return {sql_param::kind::bytes, std::string(value)};
}
sql_param number(std::int64_t value) {
    return {sql_param::kind::number, std::to_string(value)};
}
sql_param boolean(bool value) {
    return {sql_param::kind::boolean, value ? "1" : "0"};
}
using sql_rows = std::vector<std::vector<std::string>>;

// The order of these names is a contract: order_column_bytes flags them by position, create()
// binds its nine values in this order, and select() reads row[0] to row[8] by it. A new column has
// to be added in all four places.
constexpr std::string_view order_columns =
    "id, number, firmware_sha256, quantity, expect_version, data_sha256, readback, closed, "
    "created_at";
// Which of them hold bytes a request brought (read back through the dialect's bytes).
constexpr std::array<bool, 9> order_column_bytes{false, true,  false, false, true,
                                                 false, false, false, false};

// The counts of one order, each unit (serial and product id) once: units with a passed run,
// units whose latest finished run failed, units whose first finished run passed.
constexpr std::string_view counts_sql = R"(SELECT
 (SELECT COUNT(*) FROM (SELECT DISTINCT serial, product_id FROM runs
   WHERE order_id = $1 AND result = 'passed') AS p),
 (SELECT COUNT(*) FROM runs r WHERE r.order_id = $1 AND r.result = 'failed' AND NOT EXISTS
   (SELECT 1 FROM runs n WHERE n.order_id = $1 AND n.serial = r.serial
    AND n.product_id = r.product_id AND n.result IN ('passed', 'failed')
    AND (n.started_at > r.started_at OR (n.started_at = r.started_at AND n.id > r.id)))),
 (SELECT COUNT(*) FROM runs r WHERE r.order_id = $1 AND r.result = 'passed' AND NOT EXISTS
   (SELECT 1 FROM runs n WHERE n.order_id = $1 AND n.serial = r.serial
    AND n.product_id = r.product_id AND n.result IN ('passed', 'failed')
    AND (n.started_at < r.started_at OR (n.started_at = r.started_at AND n.id < r.id)))))";

// One connection and the statements of the store, in either database.
class sql_link {
public:
    virtual ~sql_link() = default;
    virtual sql_dialect dialect() const = 0;
    // Runs one statement; `bytes_columns` names the result's columns read as bytes.
    virtual bool run(const std::string& sql, const std::vector<sql_param>& params,
                     const std::vector<bool>& bytes_columns, sql_rows& rows,
                     std::string& error) = 0;
    // Judged from the error text alone, so it must get the text the failed statement left, before
    // anything is put in front of it.
    virtual bool unique_violation(const std::string& error) const = 0;
    // Whether the last statement failed because the database's server could not be reached.
    virtual bool unreachable() const { return false; }
    // A write transaction, taken before the change's first statement.
    virtual bool begin(std::string& error) = 0;
    virtual bool commit(std::string& error) = 0;
    // Called after any failure that follows a successful begin(), even when the database has ended
    // the transaction itself or the connection is gone. An implementation therefore checks whether
    // there is something to roll back.
    virtual void rollback() = 0;
    // The change's entry, in the open transaction.
    virtual bool append_audit(const std::string& station, const audit_event& event,
                              audit_entry& written, std::string& error) = 0;
};

// The SQLite side. There is no server to lose, so unreachable() keeps its default of false and a
// failed change here is never reported as unreachable.
class sqlite_link final : public sql_link {
public:
    explicit sqlite_link(sqlite_handle db) : db_(std::move(db)) {}
    sql_dialect dialect() const override { return sql_dialect::sqlite; }
    bool run(const std::string& sql, const std::vector<sql_param>& params, const std::vector<bool>&,
             sql_rows& rows, std::string& error) override {
        auto statement = prepare(db_.get(), in_dialect(sql, sql_dialect::sqlite), error);
        if (!statement) return false;
        for (std::size_t i = 0; i < params.size(); ++i) {
            // SQLite counts parameters from 1, so params[0] is bound as $1.
            const int at = static_cast<int>(i) + 1;
            const sql_param& param = params[i];
            switch (param.type) {
                case sql_param::kind::text:
                    bind_text(statement.get(), at, param.value);
                    break;
                case sql_param::kind::bytes:
                    bind_bytes(statement.get(), at, param.value);
                    break;
                case sql_param::kind::number:
                case sql_param::kind::boolean:
                    sqlite3_bind_int64(statement.get(), at, std::stoll(param.value));
                    break;
            }
        }
        int status = SQLITE_ROW;
        while ((status = sqlite3_step(statement.get())) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(statement.get()); ++c) {
                // Every column is read as a blob, whatever its type, which is why the list of
                // bytes columns is not needed here. SQLite turns an integer into its digits, so a
                // quantity of 250 arrives as "250". The blob is asked for before its size, because
                // that conversion decides the size. NULL and an empty value both give a null
                // pointer and become an empty string.
                const auto* data =
                    static_cast<const char*>(sqlite3_column_blob(statement.get(), c));
                row.emplace_back(
                    data ? std::string(data, static_cast<std::size_t>(
                                                 sqlite3_column_bytes(statement.get(), c)))
                         : std::string());
            }
            rows.push_back(std::move(row));
        }
        // The loop ends on anything but a row, and only SQLITE_DONE means the statement ran to its
        // end. Rows gathered before an error stay in `rows`, so a caller must look at the return
        // value first.
        if (status != SQLITE_DONE) {
            error = sqlite3_errmsg(db_.get());
            return false;
        }
        return true;
    }
    bool unique_violation(const std::string& error) const override {
        return error.find("UNIQUE constraint failed") != std::string::npos;
    }
    bool begin(std::string& error) override {
        // IMMEDIATE: the write lock first, so the chain's last entry read stays the last.
        return exec_sqlite(db_.get(), "BEGIN IMMEDIATE", error);
    }
    bool commit(std::string& error) override { return exec_sqlite(db_.get(), "COMMIT", error); }
    void rollback() override {
        std::string ignored;
        // Autocommit is off only while a transaction is open. SQLite ends the transaction by
        // itself on some errors, and a ROLLBACK after that would only fail.
        if (sqlite3_get_autocommit(db_.get()) == 0) exec_sqlite(db_.get(), "ROLLBACK", ignored);
    }
    bool append_audit(const std::string& station, const audit_event& event, audit_entry& written,
                      std::string& error) override {
        return append_audit_sqlite(db_.get(), station, event, written, error);
    }

private:
    sqlite_handle db_;
};

// The PostgreSQL side. Nothing connects in the constructor: run() makes the connection when a
// statement needs it and makes it again after a loss, so the store can be opened while the server
// is down.
class postgresql_link final : public sql_link {
public:
    explicit postgresql_link(std::string url) : url_(std::move(url)) {}
    sql_dialect dialect() const override { return sql_dialect::postgresql; }
    bool run(const std::string& sql, const std::vector<sql_param>& params,
             const std::vector<bool>& bytes_columns, sql_rows& rows, std::string& error) override {
        // Cleared for each statement, so unreachable() speaks only of the latest one and an old
        // outage does not colour a later error.
        unreachable_ = false;
        if (!connection_ || PQstatus(connection_.get()) != CONNECTION_OK) {
            // A server that did not answer is asked again only after a pause: the units' table
            // asks for the active order at every look, and must not wait on each.
            const auto now = std::chrono::steady_clock::now();
            if (now < next_try_) return away(error);
            connection_ = pg_connect(url_);
            if (!connection_) {
                next_try_ = now + reconnect_pause;
                return away(error);
            }
        }
        pg_params bound;
        for (const sql_param& param : params) {
            switch (param.type) {
                case sql_param::kind::text:
                    bound.text(param.value);
                    break;
                case sql_param::kind::bytes:
                    bound.bytes(param.value);
                    break;
                case sql_param::kind::number:
                    // The type is named here and for booleans, so the server takes the text as a
                    // bigint or a boolean without inferring it from the statement.
                    bound.number(std::stoll(param.value), pg_int8_oid);
                    break;
                case sql_param::kind::boolean:
                    bound.text(param.value == "1" ? "true" : "false", pg_bool_oid);
                    break;
            }
        }
        auto result = bound.exec(connection_.get(), sql);
        if (!pg_succeeded(result)) {
            // A connection the server dropped (a restart, an outage) says so in several lines of
            // its own: it is the server's absence, said as when it can't be reached at all.
            if (PQstatus(connection_.get()) != CONNECTION_OK) {
                connection_.reset();
                next_try_ = std::chrono::steady_clock::now() + reconnect_pause;
                return away(error);
            }
            error = pg_error(connection_.get(), result);
            return false;
        }
        for (int t = 0; t < PQntuples(result.get()); ++t) {
            std::vector<std::string> row;
            for (int c = 0; c < PQnfields(result.get()); ++c) {
                // Columns beyond the end of `bytes_columns` are plain text, so statements without
                // bytes in their result, such as the counts, pass an empty list.
                const bool is_bytes = static_cast<std::size_t>(c) < bytes_columns.size() &&
                                      bytes_columns[static_cast<std::size_t>(c)];
                row.push_back(is_bytes ? pg_bytes(result.get(), t, c)
                                       : pg_text(result.get(), t, c));
            }
            rows.push_back(std::move(row));
        }
        return true;
    }
    bool unique_violation(const std::string& error) const override {
        return error.find("duplicate key") != std::string::npos;
    }
    bool unreachable() const override { return unreachable_; }
    bool begin(std::string& error) override {
        sql_rows ignored;
        return run("BEGIN", {}, {}, ignored, error);
    }
    bool commit(std::string& error) override {
        sql_rows ignored;
        return run("COMMIT", {}, {}, ignored, error);
    }
    void rollback() override {
        // Anything but idle covers an open transaction as well as one the server has marked as
        // failed, which accepts no further work until it is rolled back. The pg_reply takes
        // ownership of the result.
        if (connection_ && PQtransactionStatus(connection_.get()) != PQTRANS_IDLE) {
            pg_reply ignored(PQexec(connection_.get(), "ROLLBACK"));
        }
    }
    bool append_audit(const std::string& station, const audit_event& event, audit_entry& written,
                      std::string& error) override {
        // Uses the connection directly, without the reconnect in run(). The entry must land in the
        // transaction begin() opened, so this is called only after begin() has succeeded.
        return append_audit_postgresql(connection_.get(), station, event, written, error);
    }

private:
    // Gives one fixed text in place of libpq's own and marks the statement as failed for want of a
    // server. It returns false so that run() can end with it.
    bool away(std::string& error) {
        unreachable_ = true;
        error = "the record's server can't be reached";
        return false;
    }

    // After a failed attempt at second 100, statements up to second 105 fail at once without
    // touching the network; the first one after that tries to connect again.
    static constexpr auto reconnect_pause = std::chrono::seconds(5);
    std::string url_;
    pg_connection connection_;
    std::chrono::steady_clock::time_point next_try_;
    bool unreachable_ = false;  // the last statement's failure was the server's absence
};

// SQLite gives a stored boolean back as "1", PostgreSQL as "t".
bool truth(const std::string& value) {
    return value == "1" || value == "t" || value == "true";
}

// Every public method takes mutex_ and holds it to the end, so no other thread's statement can
// slip into an open transaction on the shared connection. The mutex is not recursive: the
// callbacks of an order_outside run while it is held and must not call back into the same store.
class sql_order_store final : public order_store {
public:
    explicit sql_order_store(std::unique_ptr<sql_link> link) : link_(std::move(link)) {}

    order_write create(work_order& order, const order_audit& audit, std::string& error) override {
        std::lock_guard lock(mutex_);
        // Both fields are set here whatever the caller put in them, and the caller's object keeps
        // them even when the insert fails.
        order.created_at = utc_now_iso();
        order.closed = false;
        const std::string sql = "INSERT INTO work_orders (" + std::string(order_columns) +
                                ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";
        const order_write written = audited(
            audit,
            [&](std::string& error) {
                sql_rows ignored;
                return link_->run(
                    sql,
                    {text(order.id), bytes(order.number), text(order.firmware),
                     number(order.quantity), bytes(order.expect_version), text(order.data),
                     boolean(order.readback), boolean(false), text(order.created_at)},
                    {}, ignored, error);
            },
            {}, error);
        // Replaces the database's constraint text with one that names the number, which list() and
        // the audit trail do not have to explain.
        if (written == order_write::refused_number)
            error = "the order number " + order.number + " is used already";
        // A new order has no runs yet, so its counts are known without a query.
        if (written == order_write::done) order.passed = order.failed = order.first_pass = 0;
        return written;
    }

    result<std::vector<work_order>> list() override {
        std::lock_guard lock(mutex_);
        bool read = false;
        std::string error;
        std::vector<work_order> orders =
            select("ORDER BY created_at DESC, id DESC", {}, &read, &error);
        // select() returns an empty vector both for no orders and for a failed read; `read` is
        // what tells them apart.
        if (!read) return failure{error};
        return orders;
    }

    // An order read before stands while the record can't be read (a server away): the station
    // keeps working to it, with the counts last read.
    std::optional<work_order> find(const std::string& id) override {
        std::lock_guard lock(mutex_);
        bool read = false;
        auto found = select("WHERE id = $1", {text(id)}, &read);
        if (!read) {
            if (const auto kept = known_.find(id); kept != known_.end()) return kept->second;
            return std::nullopt;
        }
        if (found.empty()) return std::nullopt;
        // Only a successful find() fills known_, so the fallback above gives the order as the last
        // such call saw it.
        known_[id] = found.front();
        return found.front();
    }

    order_write close(const std::string& id, const order_audit& audit, const order_outside& also,
                      std::string& error) override {
        std::lock_guard lock(mutex_);
        // The part in `also` runs after the update and the entry but before the commit, so a
        // failure there leaves the order open.
        return audited(
            audit,
            [&](std::string& error) {
                sql_rows ignored;
                return link_->run("UPDATE work_orders SET closed = $1 WHERE id = $2",
                                  {boolean(true), text(id)}, {}, ignored, error);
            },
            also, error);
    }

    order_write change(const order_audit& audit, const order_outside& change,
                       std::string& error) override {
        std::lock_guard lock(mutex_);
        // With no statement of its own, the transaction carries just the audit entry, and the
        // outside part is tied to whether that entry can be stored.
        return audited(audit, {}, change, error);
    }

    bool passed_before(const std::string& order, const std::string& serial,
                       int product_id) override {
        std::lock_guard lock(mutex_);
        sql_rows rows;
        std::string error;
        return link_->run(
                   "SELECT 1 FROM runs WHERE order_id = $1 AND serial = $2 AND product_id "
                   "= $3 AND result = 'passed' LIMIT 1",
                   {text(order), bytes(serial), number(product_id)}, {}, rows, error) &&
               !rows.empty();
    }

private:
    // One transaction: the record's statements, the entry, the part outside the record, the
    // commit; all of it rolled back (and the outside part undone) when any of them fails. The
    // writer runs it behind the entries handed over before, under the trail's lock.
    order_write audited(const order_audit& audit,
                        const std::function<bool(std::string&)>& in_record,
                        const order_outside& outside, std::string& error) {
        // Stands if the writer gives up before it calls `write`: the change was then never begun.
        order_write outcome = order_write::unaudited;
        const audit_writer::entry_change write = [&](const audit_event* entry, audit_entry& written,
                                                     std::string& error) {
            // From here on a failure is the database's unless a later step finds a closer reason.
            // With a duplicate number, for example, begin() succeeds, the insert fails, the
            // outcome becomes refused_number, the entry and the outside part are skipped, and the
            // transaction is rolled back.
            outcome = order_write::failed;
            if (!link_->begin(error)) {
                if (link_->unreachable()) outcome = order_write::unreachable;
                return false;
            }
            bool made = !in_record || in_record(error);
            if (!made && link_->unique_violation(error)) outcome = order_write::refused_number;
            if (made && entry != nullptr &&
                !link_->append_audit(audit.station, *entry, written, error)) {
                error = "the audit trail refused the change's entry: " + error;
                outcome = order_write::unaudited;
                made = false;
            }
            bool outside_made = false;
            // Comes last before the commit because the database cannot roll it back. A `make` that
            // fails gets no undo, so it must itself leave things as they were.
            if (made && outside.make) made = outside_made = outside.make(error);
            if (made && !link_->commit(error)) {
                if (outside_made && outside.undo) outside.undo();
                made = false;
            }
            if (!made) {
                // Only a plain failure is turned into unreachable; a refused number or a refused
                // entry keeps its own outcome.
                if (outcome == order_write::failed && link_->unreachable())
                    outcome = order_write::unreachable;
                link_->rollback();
                return false;
            }
            outcome = order_write::done;
            return true;
        };
        // Without a trail the same steps run with a null entry, which skips the audit step and
        // still gives a transaction with rollback and undo.
        if (audit.writer == nullptr) {
            audit_entry ignored;
            write(nullptr, ignored, error);
        } else {
            // The writer's answer is not needed here, as `outcome` already holds the finer reason.
            audit.writer->write_with(audit.event, write, error);
        }
        return outcome;
    }

    std::vector<work_order> select(const std::string& tail, const std::vector<sql_param>& params,
                                   bool* read = nullptr, std::string* why = nullptr) {
        sql_rows rows;
        std::string error;
        const std::vector<bool> bytes_columns(order_column_bytes.begin(), order_column_bytes.end());
        std::vector<work_order> orders;
        if (!link_->run("SELECT " + std::string(order_columns) + " FROM work_orders " + tail,
                        params, bytes_columns, rows, error)) {
            if (why) *why = error;
            return orders;
        }
        // Set as soon as the orders themselves are read; the count queries below do not change it.
        if (read) *read = true;
        for (const auto& row : rows) {
            work_order order;
            order.id = row[0];
            order.number = row[1];
            order.firmware = row[2];
            order.quantity = std::stoll(row[3]);
            order.expect_version = row[4];
            order.data = row[5];
            order.readback = truth(row[6]);
            order.closed = truth(row[7]);
            order.created_at = row[8];
            sql_rows counts;
            // The query gives one row of three numbers. A unit that failed and then passed counts
            // as 1 passed, 0 failed, 0 first pass. One that passed and then failed counts as 1, 1,
            // 1, so passed and failed may overlap and need not add up to the number of units. Runs
            // with any other result are left out, and equal start times are ordered by run id.
            if (link_->run(std::string(counts_sql), {text(order.id)}, {}, counts, error) &&
                counts.size() == 1 && counts[0].size() == 3) {
                order.passed = std::stoull(counts[0][0]);
                order.failed = std::stoull(counts[0][1]);
                order.first_pass = std::stoull(counts[0][2]);
            }
            orders.push_back(std::move(order));
        }
        return orders;
    }

    std::mutex mutex_;
    std::unique_ptr<sql_link> link_;
    std::map<std::string, work_order> known_;  // by id, as last read
};

}  // namespace

// Derived at each call, never stored. Closing by hand wins over the counts: an order for 100 units
// with 100 passed is done, and closed once it is closed. A quantity of zero or less never becomes
// done, and testing it first keeps a negative one from turning into a huge unsigned number in the
// cast.
std::string work_order::state() const {
    if (closed) return std::string(order_closed);
    if (quantity > 0 && passed >= static_cast<std::uint64_t>(quantity))
        return std::string(order_done);
    return std::string(order_open);
}

nlohmann::json order_json(const work_order& order) {
    // Optional fields are empty strings in the struct and null in the JSON, so a client need not
    // treat "" as a special value.
    const auto or_null = [](const std::string& text) {
        return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
    };
    return {{"id", order.id},
            {"number", order.number},
            {"firmware", order.firmware},
            {"quantity", order.quantity},
            {"expect_version", or_null(order.expect_version)},
            {"data", or_null(order.data)},
            {"readback", order.readback},
            {"state", order.state()},
            {"passed", order.passed},
            {"failed", order.failed},
            {"first_pass", order.first_pass},
            {"created_at", order.created_at}};
}

std::unique_ptr<order_store> open_order_store(const std::string& url,
                                              const std::filesystem::path& data_dir,
                                              std::string& error) {
    const bool postgresql = url.starts_with("postgresql://") || url.starts_with("postgres://");
    if (!url.empty() && !postgresql) {
        error = "the record URL must be empty (SQLite) or start with postgresql://";
        return nullptr;
    }
    // Succeeds without asking the server; a wrong or unanswered URL shows up at the first
    // statement.
    if (postgresql)
        return std::make_unique<sql_order_store>(std::make_unique<postgresql_link>(url));
    auto db = open_sqlite(data_dir / "record.sqlite", error);
    // A record on a file system that takes no writes is read as it stands, as the runs are: its
    // orders are shown and kept active, and a change to them is refused until it takes writes.
    if (!db) {
        std::string read_error;
        db = open_sqlite_read_only(data_dir / "record.sqlite", read_error);
    }
    // `error` still holds the reason from the writable attempt, which is the one reported; the
    // read-only reason is dropped.
    if (!db) return nullptr;
    // The failed writable attempt may have left its text here, and a returned store must not come
    // with an error.
    error.clear();
    return std::make_unique<sql_order_store>(std::make_unique<sqlite_link>(std::move(db)));
}
