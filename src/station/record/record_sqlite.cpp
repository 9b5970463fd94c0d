#include "record_sqlite.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "overlay.h"
#include "schema.h"
#include "sqlite_db.h"
#include "unwritten.h"

namespace {

// How often rows kept in memory are offered to the file again, besides at each write.
constexpr auto retry_interval = std::chrono::seconds(1);

class sqlite_record final : public record_store {
public:
    sqlite_record(sqlite_handle db, const std::filesystem::path& file, record_notice say)
        : db_(std::move(db)), unwritten_("the record " + file.string(), std::move(say)) {}

    // The retrier is gone before the last try: rows the file still refuses are said lost.
    ~sqlite_record() override {
        retrier_.request_stop();
        retrier_.join();
        std::lock_guard lock(mutex_);
        unwritten_.retry(writer(), unwritten_.file());
        unwritten_.give_up();
    }

    std::string kind() const override { return "sqlite"; }

    void start_run(const run_row& row) override { write(row); }
    void finish_run(const run_row& row) override { write(row); }
    void step_run(const run_row& row) override { write(row); }

    std::vector<run_row> runs(const run_query& query) override {
        std::lock_guard lock(mutex_);
        if (unwritten_.empty()) return stored_runs(query, query.limit, query.offset);
        const std::vector<run_row> newer = latest_of_each(unwritten_.rows());
        return overlay_runs(stored_runs(query, stored_rows_needed(query, newer.size()), 0), newer,
                            query);
    }

    std::optional<run_row> run(const std::string& id) override {
        std::lock_guard lock(mutex_);
        if (auto kept = newer_run(unwritten_.rows(), id)) return kept;
        std::string error;
        auto statement = prepare(db_.get(), select_run_sql(sql_dialect::sqlite), error);
        if (!statement) return std::nullopt;
        bind_text(statement.get(), 1, id);
        auto rows = read_rows(statement.get());
        if (rows.empty()) return std::nullopt;
        return rows.front();
    }

    run_counts counts(const std::string& station, const std::string& since) override {
        std::lock_guard lock(mutex_);
        std::string error;
        run_counts counts;
        auto statement = prepare(db_.get(), count_runs_sql(sql_dialect::sqlite), error);
        if (!statement) return counts;
        bind_bytes(statement.get(), 1, station);
        bind_text(statement.get(), 2, since);
        while (sqlite3_step(statement.get()) == SQLITE_ROW) {
            const auto* result =
                reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
            const auto count = static_cast<std::uint64_t>(sqlite3_column_int64(statement.get(), 1));
            const auto* first =
                reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 2));
            if (result && result == result_passed) counts.passed = count;
            if (result && result == result_failed) counts.failed = count;
            if (first) counts.first = earlier(counts.first, first);
        }
        add_newer_counts(counts, latest_of_each(unwritten_.rows()), station, since);
        return counts;
    }

    std::size_t waiting() override { return 0; }

    std::size_t unwritten() override {
        std::lock_guard lock(mutex_);
        return unwritten_.size();
    }

    bool mark_interrupted(const std::string& station, std::string& error) {
        std::lock_guard lock(mutex_);
        return exec_for_station(db_.get(), mark_interrupted_sql(sql_dialect::sqlite), station,
                                error);
    }

private:
    std::vector<run_row> stored_runs(const run_query& query, std::size_t limit,
                                     std::size_t offset) {
        std::string error;
        auto statement = prepare(db_.get(),
                                 select_runs_sql(sql_dialect::sqlite, query.serial.has_value(),
                                                 query.result.has_value()),
                                 error);
        if (!statement) return {};
        int parameter = 1;
        if (query.serial) bind_bytes(statement.get(), parameter++, *query.serial);
        if (query.result) bind_text(statement.get(), parameter++, *query.result);
        sqlite3_bind_int64(statement.get(), parameter++, static_cast<sqlite3_int64>(limit));
        sqlite3_bind_int64(statement.get(), parameter, static_cast<sqlite3_int64>(offset));
        return read_rows(statement.get());
    }

    // One statement, so one transaction: the row is there whole or not at all.
    unwritten_rows::writer writer() {
        return [this](const run_row& row, std::string& error) {
            auto statement = prepare(db_.get(), upsert_sql(sql_dialect::sqlite), error);
            if (!statement) return false;
            bind_row(statement.get(), row, 1);
            if (sqlite3_step(statement.get()) == SQLITE_DONE) return true;
            error = sqlite3_errmsg(db_.get());
            return false;
        };
    }

    // While rows are kept, the file has just refused one after the whole busy timeout: a later
    // write tries once, without waiting again, and the retrier goes on.
    void write(const run_row& row) {
        std::lock_guard lock(mutex_);
        const bool refusing = !unwritten_.empty();
        if (refusing) wait_when_busy(db_.get(), false);
        unwritten_.write(row, writer());
        if (refusing) wait_when_busy(db_.get(), true);
    }

    // Offers the kept rows again every retry_interval, without waiting for a lock the file
    // still holds, so the API is not held up meanwhile.
    void retry_kept(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            retry_wake_.wait_for(lock, stop, retry_interval, [] { return false; });
            if (stop.stop_requested() || unwritten_.empty()) continue;
            wait_when_busy(db_.get(), false);
            unwritten_.retry(writer(), unwritten_.file());
            wait_when_busy(db_.get(), true);
        }
    }

    std::mutex mutex_;
    std::condition_variable_any retry_wake_;
    sqlite_handle db_;
    unwritten_rows unwritten_;
    // Last: started once the members it uses are there.
    std::jthread retrier_{[this](std::stop_token stop) { retry_kept(std::move(stop)); }};
};

}  // namespace

std::unique_ptr<record_store> open_sqlite_record(const std::filesystem::path& file,
                                                 const std::string& station, std::string& error,
                                                 record_notice say) {
    auto db = open_sqlite(file, error);
    if (!db) return nullptr;
    if (!migrate_sqlite(db.get(), error)) {
        error = file.string() + ": " + error;
        return nullptr;
    }
    auto record = std::make_unique<sqlite_record>(std::move(db), file, std::move(say));
    if (!record->mark_interrupted(station, error)) {
        error = file.string() + ": " + error;
        return nullptr;
    }
    return record;
}
