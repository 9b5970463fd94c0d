#include "record_sqlite.h"

#include <mutex>

#include "schema.h"
#include "sqlite_db.h"

namespace {

class sqlite_record final : public record_store {
public:
    explicit sqlite_record(sqlite_handle db) : db_(std::move(db)) {}

    std::string kind() const override { return "sqlite"; }

    void start_run(const run_row& row) override { write(row); }
    void finish_run(const run_row& row) override { write(row); }

    std::vector<run_row> runs(const run_query& query) override {
        std::lock_guard lock(mutex_);
        std::string error;
        auto statement = prepare(db_.get(),
                                 select_runs_sql(sql_dialect::sqlite, query.serial.has_value(),
                                                 query.result.has_value()),
                                 error);
        if (!statement) return {};
        int parameter = 1;
        if (query.serial) bind_bytes(statement.get(), parameter++, *query.serial);
        if (query.result) bind_text(statement.get(), parameter++, *query.result);
        sqlite3_bind_int64(statement.get(), parameter++, static_cast<sqlite3_int64>(query.limit));
        sqlite3_bind_int64(statement.get(), parameter, static_cast<sqlite3_int64>(query.offset));
        return read_rows(statement.get());
    }

    std::optional<run_row> run(const std::string& id) override {
        std::lock_guard lock(mutex_);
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
        return counts;
    }

    std::size_t waiting() override { return 0; }

    bool mark_interrupted(const std::string& station, std::string& error) {
        std::lock_guard lock(mutex_);
        return exec_for_station(db_.get(), mark_interrupted_sql(sql_dialect::sqlite), station,
                                error);
    }

private:
    // One statement, so one transaction: the row is there whole or not at all.
    void write(const run_row& row) {
        std::lock_guard lock(mutex_);
        std::string error;
        auto statement = prepare(db_.get(), upsert_sql(sql_dialect::sqlite), error);
        if (!statement) return;
        bind_row(statement.get(), row, 1);
        sqlite3_step(statement.get());
    }

    std::mutex mutex_;
    sqlite_handle db_;
};

}  // namespace

std::unique_ptr<record_store> open_sqlite_record(const std::filesystem::path& file,
                                                 const std::string& station, std::string& error) {
    auto db = open_sqlite(file, error);
    if (!db) return nullptr;
    if (!migrate_sqlite(db.get(), error)) {
        error = file.string() + ": " + error;
        return nullptr;
    }
    auto record = std::make_unique<sqlite_record>(std::move(db));
    if (!record->mark_interrupted(station, error)) {
        error = file.string() + ": " + error;
        return nullptr;
    }
    return record;
}
