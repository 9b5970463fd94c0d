// A local file that refuses the record's writes for a while (another process holding it locked
// beyond the busy timeout): the rows are kept in memory in order, shown meanwhile, said once,
// and written once the file takes them again; nothing is lost and nothing overtakes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "record_fixture.h"
#include "station_checks.h"

namespace {

using namespace std::chrono_literals;

// Another process's connection that holds the write lock of a SQLite file until released.
class file_lock {
public:
    explicit file_lock(const std::filesystem::path& file) {
        sqlite3_open(file.c_str(), &db_);
        held_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~file_lock() {
        release();
        sqlite3_close(db_);
    }
    bool held() const { return held_; }
    void release() {
        if (held_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        held_ = false;
    }
    // "id:result" of every row the file holds, by id.
    std::string stored() { return stored_rows(db_); }

private:
    sqlite3* db_ = nullptr;
    bool held_ = false;
};

class record_refused : public record_database {};

TEST_F(record_refused, sqlite_rows_a_locked_file_refuses_arrive_in_order_once_it_is_released) {
    use("sqlite");
    const std::filesystem::path file = folder_ / "record.sqlite";
    auto record = open();
    ASSERT_NE(record, nullptr);
    record->start_run(sample_row("r1", "2026-12-16T10:00:01Z", "S", result_running));

    file_lock other(file);
    ASSERT_TRUE(other.held());
    record->finish_run(sample_row("r1", "2026-12-16T10:00:01Z", "S", result_passed));
    EXPECT_EQ(record->unwritten(), 1u);
    // Each run's start comes before its finish: written in another order, r2 would stay running.
    record->start_run(sample_row("r2", "2026-12-16T10:00:02Z", "S", result_running));
    record->finish_run(sample_row("r2", "2026-12-16T10:00:02Z", "S", result_failed));
    EXPECT_EQ(record->unwritten(), 3u);
    EXPECT_EQ(record->waiting(), 0u);
    EXPECT_EQ(other.stored(), "r1:running");
    // Meanwhile the record shows every run in its latest state.
    EXPECT_EQ(listing(*record), (std::vector<std::string>{"r2:failed", "r1:passed"}));
    EXPECT_EQ(record->run("r2").value().result, result_failed);
    EXPECT_EQ(record->counts("station-1", "").passed, 1u);
    EXPECT_EQ(record->counts("station-1", "").failed, 1u);
    // Said once for the whole episode.
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(notices()[0], "cannot write the record " + file.string() +
                                ": database is locked; its rows are kept in memory until it "
                                "takes them");

    other.release();
    ASSERT_TRUE(eventually([&] { return record->unwritten() == 0; }, 10s));
    EXPECT_EQ(other.stored(), "r1:passed r2:failed");
    EXPECT_EQ(listing(*record), (std::vector<std::string>{"r2:failed", "r1:passed"}));
    ASSERT_EQ(notices().size(), 2u);
    EXPECT_EQ(notices()[1], "3 rows kept in memory written to the record " + file.string());

    // Writes go straight to the file again, without a word.
    record->start_run(sample_row("r3", "2026-12-16T10:00:03Z", "S", result_running));
    EXPECT_EQ(record->unwritten(), 0u);
    EXPECT_EQ(other.stored(), "r1:passed r2:failed r3:running");
    EXPECT_EQ(notices().size(), 2u);
}

// A person who reads a notice and then asks the station must see what the notice said: the
// count of rows kept is already that of the notice when it is said, not a moment later.
TEST_F(record_refused, sqlite_notices_are_said_after_the_kept_count_they_tell_of) {
    use("sqlite");
    const std::filesystem::path file = folder_ / "record.sqlite";
    std::atomic<record_store*> shown{nullptr};
    std::mutex heard_mutex;
    std::vector<std::pair<std::string, std::size_t>> heard_with_count;
    std::string error;
    auto record = open_record(url_, folder_, "station-1", error, [&](const std::string& line) {
        record_store* const asked = shown.load();
        const std::size_t count = asked ? asked->state().unwritten : 0;
        std::lock_guard lock(heard_mutex);
        heard_with_count.emplace_back(line, count);
    });
    ASSERT_NE(record, nullptr) << error;
    shown = record.get();
    const auto heard = [&] {
        std::lock_guard lock(heard_mutex);
        return heard_with_count;
    };

    file_lock other(file);
    ASSERT_TRUE(other.held());
    record->start_run(sample_row("r1", "2026-12-16T10:00:01Z", "S", result_running));
    record->finish_run(sample_row("r1", "2026-12-16T10:00:01Z", "S", result_passed));
    ASSERT_EQ(heard().size(), 1u);
    EXPECT_EQ(heard()[0].second, 1u) << heard()[0].first;

    other.release();
    ASSERT_TRUE(eventually([&] { return heard().size() == 2; }, 10s));
    EXPECT_EQ(heard()[1].first, "2 rows kept in memory written to the record " + file.string());
    EXPECT_EQ(heard()[1].second, 0u);

    // The record closes with nothing kept: nothing asks it while it goes.
    shown = nullptr;
}

TEST_F(record_refused, sqlite_rows_still_refused_when_the_record_closes_are_said_lost) {
    use("sqlite");
    const std::filesystem::path file = folder_ / "record.sqlite";
    auto record = open();
    ASSERT_NE(record, nullptr);
    file_lock other(file);
    ASSERT_TRUE(other.held());
    record->start_run(sample_row("r1", "2026-12-16T10:00:01Z", "S", result_running));
    record.reset();
    ASSERT_EQ(notices().size(), 2u);
    EXPECT_EQ(notices()[1], "1 row kept in memory lost: the record " + file.string() +
                                " still refuses them (database is locked)");
}

TEST_F(record_refused, postgresql_rows_the_spool_refuses_reach_the_server_or_the_spool_in_order) {
    use("postgresql");
    const std::filesystem::path file = folder_ / "spool.sqlite";
    // The spool's and memory's notices, without the server's own (its outages, told apart).
    const auto spool_notices = [this] {
        std::vector<std::string> lines = notices();
        std::erase_if(lines, [](const std::string& line) {
            return line.starts_with("cannot reach the record's server") ||
                   line.starts_with("the record's server is reachable again");
        });
        return lines;
    };
    auto record = open();
    ASSERT_NE(record, nullptr);
    record->start_run(sample_row("r1", "2026-12-16T10:00:01Z", "S", result_running));

    // The server goes away and the spool is locked: the writes wait in memory.
    cluster_->stop();
    {
        file_lock other(file);
        ASSERT_TRUE(other.held());
        record->finish_run(sample_row("r1", "2026-12-16T10:00:01Z", "S", result_passed));
        record->start_run(sample_row("r2", "2026-12-16T10:00:02Z", "S", result_running));
        EXPECT_EQ(record->unwritten(), 2u);
        EXPECT_EQ(record->waiting(), 2u);
        EXPECT_EQ(listing(*record), (std::vector<std::string>{"r2:running", "r1:passed"}));
        ASSERT_EQ(spool_notices().size(), 1u);
        EXPECT_EQ(spool_notices()[0], "cannot write the spool " + file.string() +
                                          ": database is locked; its rows are kept in memory until "
                                          "it takes them");

        // The server comes back while the spool still refuses: memory goes to the server.
        std::string error;
        ASSERT_TRUE(cluster_->start(error)) << error;
        ASSERT_TRUE(eventually([&] { return record->waiting() == 0; }, 20s));
        EXPECT_EQ(record->unwritten(), 0u);
        EXPECT_EQ(server_rows(), "r1:passed r2:running");
        ASSERT_EQ(spool_notices().size(), 2u);
        EXPECT_EQ(spool_notices()[1], "2 rows kept in memory written to the server");

        // Gone again, with the spool still locked: kept, said anew.
        cluster_->stop();
        record->finish_run(sample_row("r2", "2026-12-16T10:00:02Z", "S", result_failed));
        EXPECT_EQ(record->unwritten(), 1u);
        ASSERT_EQ(spool_notices().size(), 3u);
        EXPECT_EQ(spool_notices()[2], spool_notices()[0]);
    }
    // The spool takes the row once released, and the server gets it from there.
    ASSERT_TRUE(eventually([&] { return record->unwritten() == 0; }, 10s));
    EXPECT_EQ(record->waiting(), 1u);
    ASSERT_EQ(spool_notices().size(), 4u);
    EXPECT_EQ(spool_notices()[3], "1 row kept in memory written to the spool " + file.string());
    std::string error;
    ASSERT_TRUE(cluster_->start(error)) << error;
    ASSERT_TRUE(eventually([&] { return record->waiting() == 0; }, 20s));
    EXPECT_EQ(server_rows(), "r1:passed r2:failed");
}

}  // namespace
