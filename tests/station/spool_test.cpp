// A PostgreSQL record whose server goes away: writes wait in the spool, stay visible, and reach
// the server in order once it answers, each once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "record_fixture.h"
#include "station_checks.h"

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
    EXPECT_TRUE(record->state().server_reachable);

    cluster_->stop();
    // Each run's start is written before its finish: sent in another order, r2 and r3 would
    // end up "running".
    record->start_run(sample_row("r2", "2026-12-16T10:00:02Z", "S", result_running));
    record->start_run(sample_row("r3", "2026-12-16T10:00:03Z", "S", result_running));
    record->finish_run(sample_row("r2", "2026-12-16T10:00:02Z", "S", result_passed));
    record->finish_run(sample_row("r3", "2026-12-16T10:00:03Z", "S", result_failed));
    record->start_run(sample_row("r4", "2026-12-16T10:00:04Z", "S", result_running));
    // Three runs wait, whatever the number of their writes.
    EXPECT_EQ(record->waiting(), 3u);
    // Meanwhile the API still shows what waits, newest first, in its latest state, marked; and
    // counts it beside what the server held.
    EXPECT_EQ(listing(*record), (std::vector<std::string>{"r4:running", "r3:failed", "r2:passed"}));
    std::vector<bool> waiting;
    for (const run_row& row : record->runs(run_query{}))
        waiting.push_back(row.waiting);
    EXPECT_EQ(waiting, (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(record->run("r2").value().waiting);
    EXPECT_EQ(record->run("r2").value().result, result_passed);
    EXPECT_EQ(record->counts("station-1", "").passed, 2u);
    EXPECT_EQ(record->counts("station-1", "").failed, 1u);
    EXPECT_EQ(record->counts("station-1", "2026-12-16T10:00:02Z").passed, 1u);
    const record_state down = record->state();
    EXPECT_FALSE(down.server_reachable);
    EXPECT_FALSE(down.unreachable_since.empty());
    EXPECT_FALSE(down.server_error.empty());
    EXPECT_EQ(down.waiting_runs, 3u);
    // Said once, however many writes met the stopped server.
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_TRUE(notices()[0].starts_with("cannot reach the record's server " + url_ + ": "))
        << notices()[0];
    EXPECT_TRUE(notices()[0].ends_with("; runs wait in the spool")) << notices()[0];

    std::string error;
    ASSERT_TRUE(cluster_->start(error)) << error;
    ASSERT_TRUE(drained(*record, std::chrono::seconds(20))) << record->waiting() << " left";
    EXPECT_EQ(server_rows(), "r1:passed r2:passed r3:failed r4:running");
    EXPECT_EQ(listing(*record),
              (std::vector<std::string>{"r4:running", "r3:failed", "r2:passed", "r1:passed"}));
    EXPECT_FALSE(record->run("r2").value().waiting);
    EXPECT_EQ(record->counts("station-1", "").passed, 2u);
    EXPECT_TRUE(record->state().server_reachable);
    ASSERT_TRUE(eventually([&] { return notices().size() == 2; }, std::chrono::seconds(5)));
    EXPECT_EQ(notices()[1], "the record's server is reachable again; 3 runs written");
    // Writes go straight to the server again.
    record->finish_run(sample_row("r4", "2026-12-16T10:00:04Z", "S", result_passed));
    EXPECT_EQ(record->waiting(), 0u);
    EXPECT_EQ(server_rows(), "r1:passed r2:passed r3:failed r4:passed");
    EXPECT_EQ(record->counts("station-1", "").passed, 3u);
}

TEST_F(record_postgresql_spool, a_server_unreachable_at_start_gets_the_spool_on_a_later_start) {
    // A socket folder where no server listens; passwords that no message may show.
    const std::string socket = (folder_ / "no-server").string();
    const std::string nowhere =
        "postgresql://postgres:secret-1@/postgres?password=secret-2&host=" + socket +
        "&user=postgres";
    const std::string shown = "postgresql://postgres@/postgres?host=" + socket + "&user=postgres";
    std::string error;
    auto record = open_record(nowhere, folder_, "station-1", error, heard());
    ASSERT_NE(record, nullptr) << error;
    record->start_run(sample_row("a", "2026-12-16T10:00:01Z", "S", result_running));
    record->finish_run(sample_row("a", "2026-12-16T10:00:01Z", "S", result_passed));
    record->start_run(sample_row("b", "2026-12-16T10:00:02Z", "S", result_running));
    EXPECT_EQ(record->waiting(), 2u);
    EXPECT_EQ(listing(*record), (std::vector<std::string>{"b:running", "a:passed"}));
    // Said at once, without the URL's password.
    ASSERT_FALSE(notices().empty());
    EXPECT_TRUE(notices()[0].starts_with("cannot reach the record's server " + shown + ": "))
        << notices()[0];
    EXPECT_EQ(notices()[0].find("secret"), std::string::npos) << notices()[0];
    EXPECT_FALSE(record->state().server_reachable);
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
