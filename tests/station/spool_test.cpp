// A PostgreSQL record whose server goes away: writes wait in the spool, stay visible, and reach
// the server in order once it answers, each once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "record_fixture.h"

namespace {

class record_postgresql_spool : public record_database {
protected:
    void SetUp() override { use("postgresql"); }

    // Waits until the spool is empty; false after `timeout`.
    static bool drained(record_store& record, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (record.waiting() > 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
};

TEST_F(record_postgresql_spool, a_server_stopped_mid_session_gets_every_write_in_order) {
    auto record = open();
    ASSERT_NE(record, nullptr);
    record->start_run(sample_row("r1", "2026-12-16T10:00:01Z", "S", result_running));
    record->finish_run(sample_row("r1", "2026-12-16T10:00:01Z", "S", result_passed));
    EXPECT_EQ(record->waiting(), 0u);

    cluster_->stop();
    // Each run's start is written before its finish: sent in another order, r2 and r3 would
    // end up "running".
    record->start_run(sample_row("r2", "2026-12-16T10:00:02Z", "S", result_running));
    record->start_run(sample_row("r3", "2026-12-16T10:00:03Z", "S", result_running));
    record->finish_run(sample_row("r2", "2026-12-16T10:00:02Z", "S", result_passed));
    record->finish_run(sample_row("r3", "2026-12-16T10:00:03Z", "S", result_failed));
    record->start_run(sample_row("r4", "2026-12-16T10:00:04Z", "S", result_running));
    EXPECT_EQ(record->waiting(), 5u);
    // Meanwhile the API still shows what waits, newest first, in its latest state.
    EXPECT_EQ(listing(*record), (std::vector<std::string>{"r4:running", "r3:failed", "r2:passed"}));
    EXPECT_EQ(record->run("r2").value().result, result_passed);
    EXPECT_EQ(record->counts("station-1", "").passed, 1u);
    EXPECT_EQ(record->counts("station-1", "").failed, 1u);

    std::string error;
    ASSERT_TRUE(cluster_->start(error)) << error;
    ASSERT_TRUE(drained(*record, std::chrono::seconds(20))) << record->waiting() << " left";
    EXPECT_EQ(server_rows(), "r1:passed r2:passed r3:failed r4:running");
    EXPECT_EQ(listing(*record),
              (std::vector<std::string>{"r4:running", "r3:failed", "r2:passed", "r1:passed"}));
    EXPECT_EQ(record->counts("station-1", "").passed, 2u);
    // Writes go straight to the server again.
    record->finish_run(sample_row("r4", "2026-12-16T10:00:04Z", "S", result_passed));
    EXPECT_EQ(record->waiting(), 0u);
    EXPECT_EQ(server_rows(), "r1:passed r2:passed r3:failed r4:passed");
}

TEST_F(record_postgresql_spool, a_server_unreachable_at_start_gets_the_spool_on_a_later_start) {
    // A socket folder where no server listens.
    const std::string nowhere =
        "postgresql:///postgres?host=" + (folder_ / "no-server").string() + "&user=postgres";
    std::string error;
    auto record = open_record(nowhere, folder_, "station-1", error, heard());
    ASSERT_NE(record, nullptr) << error;
    record->start_run(sample_row("a", "2026-12-16T10:00:01Z", "S", result_running));
    record->finish_run(sample_row("a", "2026-12-16T10:00:01Z", "S", result_passed));
    record->start_run(sample_row("b", "2026-12-16T10:00:02Z", "S", result_running));
    EXPECT_EQ(record->waiting(), 3u);
    EXPECT_EQ(listing(*record), (std::vector<std::string>{"b:running", "a:passed"}));
    record.reset();

    // The station starts again, now with a server: its run cut short is interrupted, the rest
    // arrives as written.
    record = open();
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(drained(*record, std::chrono::seconds(20))) << record->waiting() << " left";
    EXPECT_EQ(server_rows(), "a:passed b:interrupted");
    EXPECT_EQ(listing(*record), (std::vector<std::string>{"b:interrupted", "a:passed"}));
}

}  // namespace
