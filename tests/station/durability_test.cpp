// Nothing lost: a station killed mid-session leaves its finished rows whole, and its running row
// becomes "interrupted" when it starts again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "record_fixture.h"

namespace {

using record_killed = record_both;

// Forks a child that plays the station on the same record, kills it once its rows are written,
// then opens the record again in the parent to see what is left.
TEST_P(record_killed, a_killed_station_keeps_its_finished_rows) {
    constexpr int finished = 20;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The station: writes, says so, and waits for its end.
        close(ready[0]);
        // The child opens the record itself, after the fork, so no database connection is shared
        // between the two processes.
        std::string error;
        auto record = open_record(url_, folder_, "station-1", error, nullptr);
        // _exit skips the exit handlers and buffered output the child inherited from the test
        // program.
        if (!record) _exit(1);
        for (int i = 0; i < finished; ++i) {
            const auto id = "f" + std::to_string(100 + i);
            record->start_run(sample_row(id, "2026-12-16T10:00:00Z", "S", result_running));
            record->finish_run(sample_row(id, "2026-12-16T10:00:00Z", "S", result_passed));
        }
        record->start_run(sample_row("cut", "2026-12-16T11:00:00Z", "S", result_running));
        // Sent after the last start_run has returned, so the kill cannot come before the rows were
        // handed over.
        [[maybe_unused]] auto written = write(ready[1], "w", 1);
        for (;;)
            pause();
    }
    // With the parent's write end closed, a child that dies early makes the read return 0 instead
    // of blocking for ever.
    close(ready[1]);
    char byte = 0;
    const auto got = read(ready[0], &byte, 1);
    close(ready[0]);
    // Killed and reaped before the assertions, so a failing one leaves no child behind.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(got, 1) << "the child ended before it wrote its rows";
    ASSERT_TRUE(WIFSIGNALED(status));

    auto record = open();
    ASSERT_NE(record, nullptr);
    run_query all;
    all.limit = 100;
    const auto rows = record->runs(all);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(finished + 1));
    for (int i = 0; i < finished; ++i) {
        const auto id = "f" + std::to_string(100 + i);
        const auto row = record->run(id);
        ASSERT_TRUE(row.has_value()) << id;
        EXPECT_EQ(describe(*row), describe(sample_row(id, "2026-12-16T10:00:00Z", "S")));
    }
    // Apart from its result, the cut row must read back just as it was started.
    run_row cut = sample_row("cut", "2026-12-16T11:00:00Z", "S", result_running);
    cut.result = result_interrupted;
    EXPECT_EQ(describe(record->run("cut").value()), describe(cut));
    EXPECT_EQ(record->waiting(), 0u);
}

INSTANTIATE_TEST_SUITE_P(backends, record_killed, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
