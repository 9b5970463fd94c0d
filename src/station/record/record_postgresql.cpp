#include "record_postgresql.h"

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <limits>

#include "number_text.h"
#include "outbox_sql.h"
#include "overlay.h"
#include "pg_db.h"
#include "reason_class.h"
#include "schema.h"
#include "spool.h"
#include "tally.h"
#include "unwritten.h"
#include "yield_sql.h"

namespace {

// How often the spool is offered to the server.
constexpr auto spool_interval = std::chrono::seconds(1);

// Serialises the migration of stations that start together against one server.
constexpr std::string_view migration_lock = "SELECT pg_advisory_xact_lock(7418526031)";

// The server's type of each kind of column.
Oid oid_of(column_kind kind) {
    switch (kind) {
        case column_kind::text:
            return pg_text_oid;
        case column_kind::bytes:
            return pg_bytea_oid;
        case column_kind::int32:
            return pg_int4_oid;
        case column_kind::int64:
            return pg_int8_oid;
        case column_kind::flag:
            return pg_bool_oid;
    }
    return pg_text_oid;
}

void add_row(pg_params& params, const run_row& row) {
    for (int column = 0; column < row_columns; ++column) {
        const column_kind kind = run_columns[static_cast<std::size_t>(column)].kind;
        const run_cell cell = cell_of(row, column);
        if (cell.null)
            params.null(oid_of(kind));
        else if (kind == column_kind::text)
            params.text(cell.text);
        else if (kind == column_kind::bytes)
            params.bytes(cell.text);
        else if (kind == column_kind::flag)
            params.text(cell.number != 0 ? "true" : "false", pg_bool_oid);
        else
            params.number(cell.number, oid_of(kind));
    }
}

std::string value(const PGresult* result, int tuple, int column) {
    return column_is_bytes(column) ? pg_bytes(result, tuple, column)
                                   : pg_text(result, tuple, column);
}

// The rows of `result`; a row that cannot be read is left out, and `say` told so.
std::vector<run_row> read_rows(const PGresult* result, const record_notice& say) {
    std::vector<run_row> rows;
    for (int t = 0; t < PQntuples(result); ++t) {
        run_row row;
        checked read = done;
        for (int column = 0; column < row_columns && read; ++column) {
            std::optional<std::string> text;
            if (!PQgetisnull(result, t, column)) text = value(result, t, column);
            read = set_cell(row, column, text);
        }
        if (read) {
            fill_reason_class(row);
            rows.push_back(std::move(row));
        } else if (say)
            say("a row of the record cannot be read and is left out: " + read.reason());
    }
    return rows;
}

// libpq's message on one line: it may span several, indented.
std::string one_line(std::string_view message) {
    std::string line;
    for (char c : message) {
        const bool space = c == '\n' || c == '\t' || c == '\r' || c == ' ';
        if (space && (line.empty() || line.back() == ' ')) continue;
        line += space ? ' ' : c;
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line.empty() ? "no answer" : line;
}

// The URL as the messages show it: without a password, in the user part or as a parameter.
std::string without_password(std::string url) {
    const auto scheme_end = url.find("://");
    if (scheme_end != std::string::npos) {
        const auto start = scheme_end + 3;
        const auto at = url.find('@', start);
        const auto slash = url.find('/', start);
        const auto colon = url.find(':', start);
        if (at != std::string::npos && (slash == std::string::npos || at < slash) &&
            colon != std::string::npos && colon < at)
            url.erase(colon, at - colon);
    }
    for (auto at = url.find("password="); at != std::string::npos; at = url.find("password=", at)) {
        if (at == 0 || (url[at - 1] != '?' && url[at - 1] != '&')) {
            at += 1;
            continue;
        }
        const auto end = url.find('&', at);
        url.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }
    while (!url.empty() && (url.back() == '&' || url.back() == '?'))
        url.pop_back();
    return url;
}

// A connection; null, with `error` saying why, when the server can't be reached.
pg_connection connect(const std::string& url, std::string& error) {
    std::string why;
    pg_connection connection = pg_connect(url, &why);
    if (!connection) error = one_line(why);
    return connection;
}

enum class setup { ready, lost, refused };

// Brings the server's schema to this version in one transaction.
setup migrate(PGconn* connection, std::string& error) {
    auto lost_or_refused = [&](const pg_reply& result) {
        error = result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection);
        pg_reply(PQexec(connection, "ROLLBACK"));
        return PQstatus(connection) == CONNECTION_OK ? setup::refused : setup::lost;
    };
    for (const char* sql :
         {"BEGIN", migration_lock.data(),
          "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"}) {
        pg_reply result(PQexec(connection, sql));
        if (!pg_succeeded(result)) return lost_or_refused(result);
    }
    pg_reply current(PQexec(connection, "SELECT version FROM schema_version"));
    if (!pg_succeeded(current)) return lost_or_refused(current);
    // A version that is not a number is one this station does not know.
    const int version = PQntuples(current.get())
                            ? number_from_text<int>(PQgetvalue(current.get(), 0, 0))
                                  .value_or(std::numeric_limits<int>::max())
                            : 0;
    if (version > schema_version()) {
        pg_reply(PQexec(connection, "ROLLBACK"));
        error = "the record's schema version " + std::to_string(version) +
                " is newer than this station knows (" + std::to_string(schema_version()) + ")";
        return setup::refused;
    }
    for (const migration& step : migrations()) {
        if (step.version <= version) continue;
        pg_reply result(PQexec(connection, migration_sql(step, sql_dialect::postgresql).c_str()));
        if (!pg_succeeded(result)) return lost_or_refused(result);
    }
    pg_reply cleared(PQexec(connection, "DELETE FROM schema_version"));
    if (!pg_succeeded(cleared)) return lost_or_refused(cleared);
    pg_params params;
    params.number(schema_version(), pg_int4_oid);
    auto stored = params.exec(connection, "INSERT INTO schema_version (version) VALUES ($1)");
    if (!pg_succeeded(stored)) return lost_or_refused(stored);
    pg_reply committed(PQexec(connection, "COMMIT"));
    if (!pg_succeeded(committed)) return lost_or_refused(committed);
    return setup::ready;
}

class postgresql_record final : public record_store {
public:
    postgresql_record(std::string url, std::string station, std::unique_ptr<spool> pending,
                      record_notice say)
        : url_(std::move(url)),
          station_(std::move(station)),
          say_(say),
          tally_(station_, utc_now_iso()),
          spool_(std::move(pending)),
          unwritten_("the spool " + spool_->file().string(), std::move(say)) {}

    // The sender is gone before the last try: rows the spool still refuses are said lost.
    ~postgresql_record() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (sender_.joinable()) sender_.join();
        std::lock_guard lock(mutex_);
        unwritten_.retry(spool_writer(), unwritten_.file());
        unwritten_.give_up();
    }

    std::string kind() const override { return "postgresql"; }

    void start_run(const run_row& row) override { write(row); }
    void finish_run(const run_row& row) override { write(outbox_.finished(row, station_)); }
    void step_run(const run_row& row) override { write(row); }

    result<yield_figures> yield(const yield_query& query) override {
        std::lock_guard lock(mutex_);
        if (!ready()) return failure{"the record's server cannot be reached"};
        auto figures = read_yield(query, sql_dialect::postgresql, cells());
        if (!figures) drop_if_lost();
        return figures;
    }

    checked heartbeat(const std::string& station, const std::string& started_at,
                      const std::string& now) override {
        std::lock_guard lock(mutex_);
        if (!ready()) return failure{"the record's server cannot be reached"};
        const result<sql_rows> written =
            cells()(heartbeat_sql(sql_dialect::postgresql), {{station, true}, {now}, {started_at}});
        if (!written) {
            drop_if_lost();
            return failure{written.reason()};
        }
        return done;
    }

    result<std::vector<station_seen>> stations() override {
        std::lock_guard lock(mutex_);
        if (!ready()) return failure{"the record's server cannot be reached"};
        auto seen = read_stations(sql_dialect::postgresql, cells());
        if (!seen) drop_if_lost();
        return seen;
    }

    std::vector<run_row> runs(const run_query& query) override {
        std::lock_guard lock(mutex_);
        const auto newer = not_sent();
        std::vector<run_row> rows;
        if (ready()) {
            // Enough rows that the page stays full after the newer versions replace theirs.
            pg_params params;
            if (query.serial) params.bytes(*query.serial);
            if (query.result) params.text(*query.result);
            if (query.order) params.text(*query.order);
            if (query.station) params.bytes(*query.station);
            params.number(static_cast<long long>(stored_rows_needed(query, newer.size())),
                          pg_int8_oid);
            params.number(0, pg_int8_oid);
            auto result =
                params.exec(connection_.get(),
                            select_runs_sql(sql_dialect::postgresql, query.serial.has_value(),
                                            query.result.has_value(), query.order.has_value(),
                                            query.station.has_value()));
            if (pg_succeeded(result)) {
                rows = read_rows(result.get(), say_);
            } else {
                drop_if_lost();
            }
        }
        return overlay_runs(std::move(rows), newer, query);
    }

    std::optional<run_row> run(const std::string& id) override {
        std::lock_guard lock(mutex_);
        if (auto newer = newer_run(not_sent(), id)) return newer;
        if (!ready()) return std::nullopt;
        pg_params params;
        params.text(id);
        auto result = params.exec(connection_.get(), select_run_sql(sql_dialect::postgresql));
        if (!pg_succeeded(result)) {
            drop_if_lost();
            return std::nullopt;
        }
        auto rows = read_rows(result.get(), say_);
        if (rows.empty()) return std::nullopt;
        return rows.front();
    }

    // From the tally where it has them; else counted once on the server, with the finished
    // rows not sent yet: they are the server's once sent. (A row sent but not yet dropped from
    // the spool when a crash came counts twice until the next send.) While the server can't be
    // reached, a count the tally does not have yet is the spool's alone.
    run_counts counts(const std::string& station, const std::string& since) override {
        if (auto known = tally_.find(station, since)) return *known;
        std::lock_guard lock(mutex_);
        return count_stored(station, since);
    }

    std::size_t waiting() override {
        std::lock_guard lock(mutex_);
        return not_sent().size();
    }

    std::size_t unwritten() override {
        std::lock_guard lock(mutex_);
        return unwritten_.size();
    }

    void deliver_to(std::vector<std::string> receivers, std::function<void()> added) override {
        outbox_.set(std::move(receivers), std::move(added));
    }

    result<std::optional<outbox_delivery>> next_delivery(const std::string& receiver) override {
        std::lock_guard lock(mutex_);
        if (!ready()) return failure{"the record's server cannot be reached"};
        auto next = read_next_delivery(cells(), sql_dialect::postgresql, station_, receiver);
        if (!next) drop_if_lost();
        return next;
    }

    checked update_delivery(const delivery_update& update) override {
        std::lock_guard lock(mutex_);
        if (!ready()) return failure{"the record's server cannot be reached"};
        const checked written = write_delivery_update(cells(), sql_dialect::postgresql, update);
        if (!written) drop_if_lost();
        return written;
    }

    // The server's count as last read while it answered, and what the spool and memory hold.
    outbox_waiting waiting_deliveries() override {
        const std::vector<std::string> receivers = outbox_.receivers();
        std::lock_guard lock(mutex_);
        if (ready()) {
            if (const result<outbox_waiting> stored =
                    read_waiting_deliveries(cells(), sql_dialect::postgresql, station_, receivers))
                stored_waiting_ = *stored;
            else
                drop_if_lost();
        }
        outbox_waiting waiting = stored_waiting_;
        add_waiting(waiting, spool_->waiting_deliveries(station_, receivers));
        add_waiting(waiting, kept_waiting(unwritten_.rows(), receivers));
        return waiting;
    }

    record_state state() override {
        std::lock_guard lock(mutex_);
        record_state state;
        state.waiting_runs = not_sent().size();
        state.unwritten = unwritten_.size();
        state.server = true;
        state.server_reachable = reachable_;
        state.unreachable_since = unreachable_since_;
        state.server_error = server_error_;
        return state;
    }

    // Takes a first connection (open_record's), or none (`reason` says why); refuses a server
    // with a newer schema. The counts of all the station's runs and of the day are read here,
    // while the server answers, so that an outage later does not lose them.
    bool begin(pg_connection connection, const std::string& reason, std::string& error) {
        {
            std::lock_guard lock(mutex_);
            connection_ = std::move(connection);
            if (!connection_) unreachable(reason);
            if (connection_ && set_up(error) == setup::refused) return false;
            if (ready()) {
                count_stored(station_, "");
                count_stored(station_, local_day_start_iso(std::time(nullptr)));
            }
        }
        sender_ = std::thread([this] { send_spool(); });
        return true;
    }

private:
    bool ready() const { return connection_ && set_up_; }

    // Under the lock: a statement's rows, every cell as text.
    sql_reader cells() {
        return [this](const std::string& sql,
                      const std::vector<sql_parameter>& values) -> result<sql_rows> {
            pg_params params;
            for (const sql_parameter& value : values) {
                if (value.bytes)
                    params.bytes(value.value);
                else
                    params.text(value.value);
            }
            auto answer = params.exec(connection_.get(), sql);
            // A connection lost gives no result to read the reason from: the connection has it.
            if (!pg_succeeded(answer))
                return failure{one_line(pg_error(connection_.get(), answer))};
            sql_rows rows;
            for (int t = 0; t < PQntuples(answer.get()); ++t) {
                std::vector<std::string>& row = rows.emplace_back();
                for (int c = 0; c < PQnfields(answer.get()); ++c)
                    row.emplace_back(PQgetvalue(answer.get(), t, c));
            }
            return rows;
        };
    }

    void say(const std::string& line) const {
        if (say_) say_(line);
    }

    // The server stopped answering (or never did): said once, until it answers again.
    void unreachable(const std::string& reason) {
        server_error_ = reason;
        if (!reachable_) return;
        reachable_ = false;
        unreachable_since_ = utc_now_iso();
        back_runs_ = 0;
        say("cannot reach the record's server " + without_password(url_) + ": " + reason +
            "; runs wait in the spool");
    }

    // Under the lock: the server's counts and the rows not sent; kept by the tally when read
    // from the server.
    run_counts count_stored(const std::string& station, const std::string& since) {
        const std::uint64_t generation = tally_.generation();
        run_counts counts;
        bool stored = false;
        if (ready()) {
            pg_params params;
            params.bytes(station);
            params.text(since);
            auto result = params.exec(connection_.get(), count_runs_sql(sql_dialect::postgresql));
            if (pg_succeeded(result)) {
                stored = true;
                for (int t = 0; t < PQntuples(result.get()); ++t) {
                    const std::string_view name = PQgetvalue(result.get(), t, 0);
                    const auto count =
                        number_from_text<std::uint64_t>(PQgetvalue(result.get(), t, 1)).value_or(0);
                    if (name == result_passed) counts.passed = count;
                    if (name == result_failed) counts.failed = count;
                    counts.first = earlier(counts.first, PQgetvalue(result.get(), t, 2));
                }
            } else {
                drop_if_lost();
            }
        }
        add_newer_counts(counts, not_sent(), station, since);
        if (stored) tally_.keep(station, since, counts, generation);
        return counts;
    }

    // The latest version of each run the server does not have yet: the spool's, then memory's.
    std::vector<run_row> not_sent() {
        std::vector<run_row> writes = spool_->latest_rows();
        for (run_row& row : unwritten_.rows())
            writes.push_back(std::move(row));
        return latest_of_each(writes);
    }

    unwritten_rows::writer spool_writer() {
        return
            [this](const run_row& row, std::string& error) { return spool_->append(row, error); };
    }

    unwritten_rows::writer server_writer() {
        return [this](const run_row& row, std::string& error) {
            if (!ready()) return false;
            if (send(row)) return true;
            error = "the server refused it";
            return false;
        };
    }

    // After a failed statement: a connection that is gone is given up, to be made anew by the
    // sender; an error of a connection that still stands (the server refused) keeps it.
    void drop_if_lost() {
        if (connection_ && PQstatus(connection_.get()) != CONNECTION_OK) {
            const std::string reason = one_line(PQerrorMessage(connection_.get()));
            connection_.reset();
            set_up_ = false;
            unreachable(reason);
        }
    }

    // On each new connection: the schema; and once per station start, before any of this
    // session's writes reach the server, the previous session's running rows marked.
    setup set_up(std::string& error) {
        const auto done = migrate(connection_.get(), error);
        if (done != setup::ready) {
            if (done == setup::lost) connection_.reset();
            return done;
        }
        if (!marked_) {
            pg_params params;
            params.bytes(station_);
            auto result =
                params.exec(connection_.get(), mark_interrupted_sql(sql_dialect::postgresql));
            if (!pg_succeeded(result)) {
                drop_if_lost();
                return connection_ ? setup::refused : setup::lost;
            }
            marked_ = true;
        }
        set_up_ = true;
        return setup::ready;
    }

    // The row and its deliveries in one transaction.
    bool send(const run_row& row) {
        pg_params params;
        add_row(params, row);
        if (row.deliveries.empty()) {
            if (pg_succeeded(params.exec(connection_.get(), upsert_sql(sql_dialect::postgresql))))
                return true;
            drop_if_lost();
            return false;
        }
        bool sent =
            pg_succeeded(pg_reply(PQexec(connection_.get(), "BEGIN"))) &&
            pg_succeeded(params.exec(connection_.get(), upsert_sql(sql_dialect::postgresql)));
        const sql_reader write = cells();
        for (const outbox_delivery& delivery : row.deliveries)
            sent = sent &&
                   write(insert_delivery_sql(sql_dialect::postgresql), insert_parameters(delivery));
        sent = sent && pg_succeeded(pg_reply(PQexec(connection_.get(), "COMMIT")));
        if (sent) {
            outbox_.tell_added();
            return true;
        }
        pg_reply(PQexec(connection_.get(), "ROLLBACK"));
        drop_if_lost();
        return false;
    }

    // Straight to the server while nothing waits, else behind what waits (in the spool, or in
    // memory while the spool refuses writes), so the server gets every run's writes in the order
    // they were made. While rows are kept, the spool has just refused one after the whole busy
    // timeout: a later write tries once, without waiting again.
    void write(const run_row& row) {
        std::lock_guard lock(mutex_);
        tally_.apply(row);
        if (ready() && spool_->size() == 0 && unwritten_.empty() && send(row)) return;
        const bool refusing = !unwritten_.empty();
        if (refusing) spool_->wait_when_busy(false);
        unwritten_.write(row, spool_writer());
        if (refusing) spool_->wait_when_busy(true);
    }

    // The background sender: offers the rows kept in memory to the spool again, reconnects
    // (outside the lock, so the API is not held up by a server that is slow to answer), sends
    // the spool oldest first, one entry per lock, and then the rows the spool still refuses.
    void send_spool() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            wake_.wait_for(lock, spool_interval, [this] { return stopping_; });
            if (stopping_) break;
            if (!unwritten_.empty()) {
                spool_->wait_when_busy(false);
                unwritten_.retry(spool_writer(), unwritten_.file());
                spool_->wait_when_busy(true);
            }
            if (!connection_) {
                lock.unlock();
                std::string reason;
                auto connection = connect(url_, reason);
                lock.lock();
                if (stopping_) continue;
                if (!connection) {
                    unreachable(reason);
                    continue;
                }
                connection_ = std::move(connection);
                set_up_ = false;
            }
            std::string error;
            if (!set_up_ && set_up(error) != setup::ready) continue;
            if (!reachable_) {
                // Deliveries left on the server may go again.
                outbox_.tell_added();
                // Said once what waited is sent: the runs, each once however many writes.
                reachable_ = true;
                unreachable_since_.clear();
                server_error_.clear();
                back_runs_ = not_sent().size();
                announce_back_ = true;
            }
            bool spool_sent = true;
            while (!stopping_ && ready()) {
                auto entry = spool_->front();
                if (!entry) break;
                // A write the spool can't drop stays first, to be sent again: the send is the same
                // upsert, and nothing after it may overtake it.
                if (!send(entry->row) || !spool_->remove(entry->sequence)) {
                    spool_sent = false;
                    break;
                }
                // Let the API's calls in between entries.
                lock.unlock();
                lock.lock();
            }
            // Rows in memory come after everything in the spool.
            if (spool_sent && !stopping_ && spool_->size() == 0)
                unwritten_.retry(server_writer(), "the server");
            if (announce_back_ && ready() && spool_->size() == 0 && unwritten_.empty()) {
                announce_back_ = false;
                say("the record's server is reachable again; " + std::to_string(back_runs_) +
                    (back_runs_ == 1 ? " run" : " runs") + " written");
            }
        }
    }

    const std::string url_;
    const std::string station_;
    const record_notice say_;
    run_tally tally_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::unique_ptr<spool> spool_;
    unwritten_rows unwritten_;
    pg_connection connection_;
    bool set_up_ = false;
    bool marked_ = false;
    bool stopping_ = false;
    bool reachable_ = true;
    std::string unreachable_since_;
    std::string server_error_;
    std::size_t back_runs_ = 0;  // runs that waited when the server answered again
    bool announce_back_ = false;
    outbox_settings outbox_;
    outbox_waiting stored_waiting_;  // the server's, when last read
    std::thread sender_;
};

}  // namespace

std::unique_ptr<record_store> open_postgresql_record(const std::string& url,
                                                     const std::filesystem::path& data_dir,
                                                     const std::string& station, std::string& error,
                                                     record_notice say) {
    char* parse_error = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &parse_error);
    if (!options) {
        error = "the record URL can't be read: ";
        error += parse_error ? parse_error : "out of memory";
        PQfreemem(parse_error);
        return nullptr;
    }
    PQconninfoFree(options);

    auto pending = spool::open(data_dir / spool_file_name, error);
    if (!pending) return nullptr;
    if (!pending->mark_interrupted(station, error)) return nullptr;

    auto record =
        std::make_unique<postgresql_record>(url, station, std::move(pending), std::move(say));
    std::string reason;
    auto connection = connect(url, reason);
    if (!record->begin(std::move(connection), reason, error)) return nullptr;
    return record;
}
