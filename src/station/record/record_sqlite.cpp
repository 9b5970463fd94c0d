#include "record_sqlite.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "outbox_sql.h"
#include "overlay.h"
#include "reason_class.h"
#include "schema.h"
#include "sqlite_db.h"
#include "tally.h"
#include "unwritten.h"
#include "yield_sql.h"

namespace {

// How often rows kept in memory are offered to the file again, besides at each write, and the
// file at its path is checked to be the one open.
constexpr auto retry_interval = std::chrono::seconds(1);

// The files SQLite keeps beside a record in WAL mode: its log and the log's index.
constexpr std::array<std::string_view, 2> companions{"-wal", "-shm"};

struct file_identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const file_identity&) const = default;
};

std::optional<file_identity> identity_of(const std::filesystem::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return std::nullopt;
    return file_identity{status.st_dev, status.st_ino};
}

// A second connection for the API's reads: in WAL it reads beside the writer, never waiting
// for a write (the station's, or another process's) to end.
sqlite_handle open_reader(const std::filesystem::path& file, bool read_only) {
    std::string ignored;
    auto reader = read_only ? open_sqlite_read_only(file, ignored) : open_sqlite(file, ignored);
    if (reader) exec_sqlite(reader.get(), "PRAGMA query_only = 1", ignored);
    // The yield's sorts keep up to the page cache's size in memory each before they spill to a
    // temporary file: a smaller cache bounds what a yield over many runs adds to the station.
    if (reader) exec_sqlite(reader.get(), "PRAGMA cache_size = -512", ignored);
    return reader;
}

class sqlite_record final : public record_store {
public:
    // `read_only`: the file could only be opened for reading; the station's marks of its runs
    // left running wait until it takes writes.
    sqlite_record(sqlite_handle db, std::filesystem::path file, const std::string& station,
                  bool read_only, record_notice say)
        : file_(std::move(file)),
          say_(say),
          station_(station),
          db_(std::move(db)),
          read_only_(read_only),
          reader_(open_reader(file_, read_only)),
          identity_(identity_of(file_)),
          tally_(station, utc_now_iso()),
          unwritten_("the record " + file_.string(), std::move(say), [this] { publish_kept(); }) {
        std::lock_guard lock(mutex_);
        note_companions();
        notice_other_writers();
    }

    // The retrier is gone before the last try: rows the file still refuses are said lost.
    ~sqlite_record() override {
        // The stop request also ends the retrier's timed wait, which watches the same token. The
        // join comes before the lock because the thread must take the mutex again to leave that
        // wait: joining with it held would deadlock.
        retrier_.request_stop();
        retrier_.join();
        std::lock_guard lock(mutex_);
        // Runs with the full busy timeout, since write() and retry_kept() both turn waiting back
        // on before they let the mutex go.
        unwritten_.retry(writer(), unwritten_.file());
        unwritten_.give_up();
    }

    std::string kind() const override { return "sqlite"; }

    void start_run(const run_row& row) override { write(row); }
    void finish_run(const run_row& row) override {
        const run_row finished = outbox_.finished(row, station_);
        write(finished);
        if (!finished.deliveries.empty()) outbox_.tell_added();
    }
    void step_run(const run_row& row) override { write(row); }

    result<yield_figures> yield(const yield_query& query) override {
        std::lock_guard lock(read_mutex_);
        return read_yield(query, sql_dialect::sqlite,
                          [this](const std::string& sql, const std::vector<sql_parameter>& values) {
                              return sqlite_cells(reader(), sql, values);
                          });
    }

    checked heartbeat(const std::string& station, const std::string& started_at,
                      const std::string& now) override {
        std::lock_guard lock(mutex_);
        if (!db_) return failure{"no file is open"};
        const result<sql_rows> done_ = sqlite_cells(db_.get(), heartbeat_sql(sql_dialect::sqlite),
                                                    {{station, true}, {now}, {started_at}});
        if (!done_) return failure{done_.reason()};
        return done;
    }

    result<std::vector<station_seen>> stations() override {
        std::lock_guard lock(read_mutex_);
        return read_stations(sql_dialect::sqlite,
                             [this](const std::string& sql, const std::vector<sql_parameter>& v) {
                                 return sqlite_cells(reader(), sql, v);
                             });
    }

    std::vector<run_row> runs(const run_query& query) override {
        const std::vector<run_row> newer = latest_of_each(kept_rows());
        std::lock_guard lock(read_mutex_);
        if (newer.empty()) return stored_runs(query, query.limit, query.offset);
        return overlay_runs(stored_runs(query, stored_rows_needed(query, newer.size()), 0), newer,
                            query);
    }

    std::optional<run_row> run(const std::string& id) override {
        if (auto kept = newer_run(kept_rows(), id)) return kept;
        std::lock_guard lock(read_mutex_);
        std::string error;
        auto statement = prepare(reader(), select_run_sql(sql_dialect::sqlite), error);
        if (!statement) return std::nullopt;
        bind_text(statement.get(), 1, id);
        auto rows = read_rows(statement.get(), say_);
        if (rows.empty()) return std::nullopt;
        return rows.front();
    }

    // From the tally where it has them; else counted once, as the rows stand now.
    run_counts counts(const std::string& station, const std::string& since) override {
        if (auto known = tally_.find(station, since)) return *known;
        const std::uint64_t generation = tally_.generation();
        const std::vector<run_row> kept = kept_rows();
        run_counts counts;
        {
            std::lock_guard lock(read_mutex_);
            std::string error;
            auto statement = prepare(reader(), count_runs_sql(sql_dialect::sqlite), error);
            if (!statement) return counts;
            bind_bytes(statement.get(), 1, station);
            bind_text(statement.get(), 2, since);
            int status = SQLITE_ROW;
            while ((status = sqlite3_step(statement.get())) == SQLITE_ROW) {
                const auto* result =
                    reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
                const auto count =
                    static_cast<std::uint64_t>(sqlite3_column_int64(statement.get(), 1));
                const auto* first =
                    reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 2));
                if (result && result == result_passed) counts.passed = count;
                if (result && result == result_failed) counts.failed = count;
                if (first) counts.first = earlier(counts.first, first);
            }
            if (status != SQLITE_DONE) return counts;  // not kept: asked again next time
        }
        add_newer_counts(counts, latest_of_each(kept), station, since);
        tally_.keep(station, since, counts, generation);
        return counts;
    }

    // Rows go straight to the database with no queue in between; refused ones are counted by
    // unwritten().
    std::size_t waiting() override { return 0; }

    void deliver_to(std::vector<std::string> receivers, std::function<void()> added) override {
        outbox_.set(std::move(receivers), std::move(added));
    }

    result<std::optional<outbox_delivery>> next_delivery(const std::string& receiver) override {
        std::lock_guard lock(read_mutex_);
        if (!reader()) return failure{"no file is open"};
        return read_next_delivery(reader_cells(), sql_dialect::sqlite, station_, receiver);
    }

    checked update_delivery(const delivery_update& update) override {
        std::lock_guard lock(mutex_);
        if (!db_) return failure{"no file is open"};
        return write_delivery_update(
            [this](const std::string& sql, const std::vector<sql_parameter>& values) {
                return sqlite_cells(db_.get(), sql, values);
            },
            sql_dialect::sqlite, update);
    }

    outbox_waiting waiting_deliveries() override {
        const std::vector<std::string> receivers = outbox_.receivers();
        outbox_waiting waiting = kept_waiting(kept_rows(), receivers);
        std::lock_guard lock(read_mutex_);
        if (!reader()) return waiting;
        if (const result<outbox_waiting> stored =
                read_waiting_deliveries(reader_cells(), sql_dialect::sqlite, station_, receivers))
            add_waiting(waiting, *stored);
        return waiting;
    }

    std::size_t unwritten() override {
        std::lock_guard lock(state_mutex_);
        return kept_.size();
    }

    record_state state() override {
        std::lock_guard lock(state_mutex_);
        record_state state;
        state.unwritten = kept_.size();
        state.file_replaced_at = replaced_at_;
        state.file_rewritten = rewritten_;
        return state;
    }

    // Called on the concrete type while opening. It needs the lock even there, because the retrier
    // already runs by then.
    bool mark_interrupted(const std::string& station, std::string& error) {
        std::lock_guard lock(mutex_);
        return exec_for_station(db_.get(), mark_interrupted_sql(sql_dialect::sqlite), station,
                                error);
    }

private:
    // Null while the file is being written again (a statement on it is refused).
    sqlite3* reader() { return reader_.get(); }
    // Under read_mutex_: the reader's rows, every cell as text.
    sql_reader reader_cells() {
        return [this](const std::string& sql, const std::vector<sql_parameter>& values) {
            return sqlite_cells(reader(), sql, values);
        };
    }

    std::vector<run_row> kept_rows() {
        std::lock_guard lock(state_mutex_);
        return kept_;
    }

    // After every change of the rows kept in memory, before it is said: what the readers see of
    // them.
    void publish_kept() {
        std::lock_guard lock(state_mutex_);
        kept_ = unwritten_.rows();
    }

    std::vector<run_row> stored_runs(const run_query& query, std::size_t limit,
                                     std::size_t offset) {
        std::string error;
        auto statement = prepare(
            reader(),
            select_runs_sql(sql_dialect::sqlite, query.serial.has_value(), query.result.has_value(),
                            query.order.has_value(), query.station.has_value()),
            error);
        if (!statement) return {};
        int parameter = 1;
        if (query.serial) bind_bytes(statement.get(), parameter++, *query.serial);
        if (query.result) bind_text(statement.get(), parameter++, *query.result);
        if (query.order) bind_text(statement.get(), parameter++, *query.order);
        if (query.station) bind_bytes(statement.get(), parameter++, *query.station);
        sqlite3_bind_int64(statement.get(), parameter++, static_cast<sqlite3_int64>(limit));
        sqlite3_bind_int64(statement.get(), parameter, static_cast<sqlite3_int64>(offset));
        return read_rows(statement.get(), say_);
    }

    // One transaction: the row is there whole or not at all, and with it its deliveries.
    unwritten_rows::writer writer() {
        return [this](const run_row& row, std::string& error) {
            if (!db_) {
                error = "no file is open";
                return false;
            }
            return write_row_sqlite(
                db_.get(), upsert_sql(sql_dialect::sqlite), row,
                [&](std::string& failed) {
                    for (const outbox_delivery& delivery : row.deliveries) {
                        const result<sql_rows> added =
                            sqlite_cells(db_.get(), insert_delivery_sql(sql_dialect::sqlite),
                                         insert_parameters(delivery));
                        if (!added) {
                            failed = added.reason();
                            return false;
                        }
                    }
                    return true;
                },
                error);
        };
    }

    // While rows are kept, the file has just refused one after the whole busy timeout: a later
    // write tries once, without waiting again, and the retrier goes on.
    void write(const run_row& row) {
        std::lock_guard lock(mutex_);
        const bool refusing = !unwritten_.empty();
        if (refusing && db_) wait_when_busy(db_.get(), false);
        unwritten_.write(row, writer());
        if (refusing && db_) wait_when_busy(db_.get(), true);
        notice_other_writers();
        tally_.apply(row);
    }

    // Another process that wrote into the file (a tool of the bench adding rows, say) may have
    // changed what the kept counts hold: they are read again at the next ask. The writer's
    // data_version moves with every other connection's commit, never with its own.
    void notice_other_writers() {
        if (!db_ || read_only_) return;
        std::string error;
        auto query = prepare(db_.get(), "PRAGMA data_version", error);
        if (!query || sqlite3_step(query.get()) != SQLITE_ROW) return;
        const std::int64_t version = sqlite3_column_int64(query.get(), 0);
        if (data_version_ >= 0 && version != data_version_) tally_.forget_stored();
        data_version_ = version;
    }

    // Offers the kept rows again every retry_interval, without waiting for a lock the file
    // still holds, so the API is not held up meanwhile; and sees that the file is still there.
    void retry_kept(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            retry_wake_.wait_for(lock, stop, retry_interval, [] { return false; });
            if (stop.stop_requested()) continue;
            if (read_only_) {
                if (!writable_again()) continue;
            } else {
                check_file();
                notice_other_writers();
            }
            if (unwritten_.empty() || !db_) continue;
            wait_when_busy(db_.get(), false);
            unwritten_.retry(writer(), unwritten_.file());
            wait_when_busy(db_.get(), true);
            tally_.touch();
            outbox_.tell_added();
        }
    }

    // The file opened for reading alone takes writes now: opened again as ever, and the runs the
    // last session left running marked before any row of this one is written.
    bool writable_again() {
        if (unwritable(file_)) return false;
        std::string error;
        sqlite_handle fresh = open_sqlite(file_, error);
        if (!fresh || !migrate_sqlite(fresh.get(), error) ||
            !exec_for_station(fresh.get(), mark_interrupted_sql(sql_dialect::sqlite), station_,
                              error))
            return false;
        db_ = std::move(fresh);
        data_version_ = -1;
        tally_.forget_stored();
        read_only_ = false;
        identity_ = identity_of(file_);
        note_companions();
        std::lock_guard lock(read_mutex_);
        reader_ = open_reader(file_, false);
        return true;
    }

    // While the file is the one open, so are its log and its index beside it.
    void note_companions() {
        for (std::size_t i = 0; i < companions.size(); ++i)
            companions_[i] = identity_of(file_.string() + std::string(companions[i]));
    }

    // The file at the path is no longer the one open (deleted, or another put in its place):
    // the open one still holds every row, so they are written again into a file at the path.
    void check_file() {
        const auto now = identity_of(file_);
        if (!rebuilding_ && now && identity_ && *now == *identity_) {
            note_companions();
            return;
        }
        if (!rebuilding_) {
            rebuilding_ = true;
            {
                std::lock_guard lock(state_mutex_);
                replaced_at_ = utc_now_iso();
                rewritten_ = false;
            }
            say("the record " + file_.string() + " was " + (now ? "replaced" : "deleted") +
                " while the station ran; its rows are written again into a new file there");
        }
        std::size_t rows = 0;
        std::string error;
        if (!rebuild(rows, error)) {
            if (error != rebuild_error_)
                say("cannot write the record's rows again into " + file_.string() + ": " + error +
                    "; they are kept in the file still open until it can");
            rebuild_error_ = error;
            return;
        }
        rebuilding_ = false;
        rebuild_error_.clear();
        {
            std::lock_guard lock(state_mutex_);
            rewritten_ = true;
        }
        tally_.forget_stored();
        say(std::to_string(rows) + (rows == 1 ? " row" : " rows") +
            " written again into the record " + file_.string());
    }

    // Copies every row of the open file (or of the copy taken earlier) into the file at the
    // path, in one transaction; the file at the path keeps its own other rows.
    bool rebuild(std::size_t& rows, std::string& error) {
        const std::filesystem::path saved = file_.string() + ".saved";
        std::error_code ignored;
        if (!on_saved_) {
            std::filesystem::remove(saved, ignored);
            auto copy = prepare(db_.get(), "VACUUM INTO ?1", error);
            if (!copy) return false;
            bind_text(copy.get(), 1, saved.string());
            if (sqlite3_step(copy.get()) != SQLITE_DONE) {
                error = sqlite3_errmsg(db_.get());
                std::filesystem::remove(saved, ignored);
                return false;
            }
        }
        // Every connection of the old file closes before one opens at the path, and the old
        // file's log and index there go: read as the new file's, the log would put the old
        // file's pages over it. (The old file refuses writes once moved, so its log is never
        // emptied on close.)
        {
            std::lock_guard lock(read_mutex_);
            reader_.reset();
        }
        db_.reset();
        for (std::size_t i = 0; i < companions.size(); ++i) {
            const std::filesystem::path companion = file_.string() + std::string(companions[i]);
            if (companions_[i] && identity_of(companion) == companions_[i])
                std::filesystem::remove(companion, ignored);
            companions_[i].reset();
        }
        std::filesystem::create_directories(file_.parent_path(), ignored);
        sqlite_handle fresh = open_sqlite(file_, error);
        if (fresh && migrate_sqlite(fresh.get(), error) &&
            copy_rows(fresh.get(), saved, rows, error)) {
            db_ = std::move(fresh);
            data_version_ = -1;
            identity_ = identity_of(file_);
            note_companions();
            on_saved_ = false;
            std::filesystem::remove(saved, ignored);
            std::lock_guard lock(read_mutex_);
            reader_ = open_reader(file_, false);
            return true;
        }
        // Meanwhile the copy is the record: it holds every row, and takes the new ones.
        fresh.reset();
        std::string saved_error;
        db_ = open_sqlite(saved, saved_error);
        on_saved_ = true;
        std::lock_guard lock(read_mutex_);
        reader_ = open_reader(saved, false);
        return false;
    }

    static bool copy_rows(sqlite3* into, const std::filesystem::path& saved, std::size_t& rows,
                          std::string& error) {
        auto attach = prepare(into, "ATTACH ?1 AS saved", error);
        if (!attach) return false;
        bind_text(attach.get(), 1, saved.string());
        if (sqlite3_step(attach.get()) != SQLITE_DONE) {
            error = sqlite3_errmsg(into);
            return false;
        }
        attach.reset();
        const std::string& columns = row_column_list();
        bool copied = exec_sqlite(into, "BEGIN IMMEDIATE", error) &&
                      exec_sqlite(into,
                                  "INSERT OR REPLACE INTO main.runs (" + columns + ") SELECT " +
                                      columns + " FROM saved.runs",
                                  error);
        if (copied) rows = static_cast<std::size_t>(sqlite3_changes(into));
        // The deliveries go with their runs; the file at the path keeps what it had of them.
        copied = copied &&
                 exec_sqlite(into, "INSERT OR IGNORE INTO main.outbox SELECT * FROM saved.outbox",
                             error);
        std::string ignored;
        const bool committed = copied && exec_sqlite(into, "COMMIT", error);
        if (!committed) exec_sqlite(into, "ROLLBACK", ignored);
        exec_sqlite(into, "DETACH saved", ignored);
        return committed;
    }

    void say(const std::string& line) const {
        if (say_) say_(line);
    }

    const std::filesystem::path file_;
    const record_notice say_;
    const std::string station_;
    std::mutex mutex_;  // the writer: db_, unwritten_, the file's identity
    std::condition_variable_any retry_wake_;
    sqlite_handle db_;
    bool read_only_;
    std::int64_t data_version_ = -1;  // the writer's, when last looked at
    std::mutex read_mutex_;           // the reader
    sqlite_handle reader_;
    std::optional<file_identity> identity_;
    std::array<std::optional<file_identity>, companions.size()> companions_;
    bool rebuilding_ = false;
    bool on_saved_ = false;
    std::string rebuild_error_;
    std::mutex state_mutex_;  // what the readers see of the writer's state
    std::vector<run_row> kept_;
    std::string replaced_at_;
    bool rewritten_ = true;
    run_tally tally_;
    unwritten_rows unwritten_;
    outbox_settings outbox_;
    // Last: started once the members it uses are there.
    std::jthread retrier_{[this](std::stop_token stop) { retry_kept(std::move(stop)); }};
};

}  // namespace

std::unique_ptr<record_store> open_sqlite_record(const std::filesystem::path& file,
                                                 const std::string& station, std::string& error,
                                                 record_notice say) {
    auto db = open_sqlite(file, error);
    if (db && !migrate_sqlite(db.get(), error)) {
        error = file.string() + ": " + error;
        db.reset();
    }
    // A record that can't be written now (a read-only file system) is read as it stands, and
    // takes the rows kept in memory once it can.
    const bool read_only = !db && std::filesystem::exists(file) && unwritable(file);
    if (read_only) {
        std::string read_error;
        db = open_sqlite_read_only(file, read_error);
        int version = -1;
        if (db) {
            auto query = prepare(db.get(), "PRAGMA user_version", read_error);
            if (query && sqlite3_step(query.get()) == SQLITE_ROW)
                version = sqlite3_column_int(query.get(), 0);
        }
        if (version < 1 || version > schema_version()) return nullptr;
        if (say)
            say("the record " + file.string() +
                " can't be written (read-only); it is read as it stands, and its new rows are kept "
                "in memory until it takes them");
    }
    if (!db) return nullptr;
    auto record =
        std::make_unique<sqlite_record>(std::move(db), file, station, read_only, std::move(say));
    if (!read_only && !record->mark_interrupted(station, error)) {
        error = file.string() + ": " + error;
        return nullptr;
    }
    return record;
}
