// The station's record file locked by another process, beyond the busy timeout, while a run
// starts and ends: the run goes on, its row is kept in memory and shown, the station says so once
// on standard error, and the row reaches the file, whole, once the lock is released.
#include <sqlite3.h>

#include "station_fixture.h"

namespace {
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}
}  // namespace

TEST_F(station_e2e, a_run_ending_while_the_record_is_locked_reaches_it_once_released) {
    ASSERT_EQ(sim_plug(*host, sim_setup(sim_mode::bootloader)), 0);
    start_station({"--firmware", firmware_file().string()});
    const std::string file = (data / "record.sqlite").string();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> closer(other, sqlite3_close);
    // The station writes on its own too (its sign of life): the lock is taken once that is done.
    sqlite3_busy_timeout(other, 5000);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    ASSERT_TRUE(eventually([&] { return unit_at("1-1").is_object(); }, 10s));
    const httplib::Result program = client->Post("/api/program", "{}", "application/json");
    ASSERT_TRUE(program);
    ASSERT_EQ(program->status, 202) << program->body;
    ASSERT_EQ(json::parse(program->body)["started"], json::array({"1-1"}));
    // The run's writes wait in memory, shown as the run ended: its start, each of its steps as
    // it starts (connect, Upg, Vrf, Red), and its end.
    constexpr int writes = 6;
    json rows = wait_for_rows("passed", 1, 60s);
    ASSERT_EQ(rows.size(), 1u) << rows.dump(1);
    EXPECT_EQ(rows[0]["waiting"], true);
    const std::string id = rows[0]["id"].get<std::string>();
    json status = get_json("/api/status");
    EXPECT_EQ(status["unwritten"], writes) << status.dump();
    EXPECT_EQ(status["spool"], 0);
    EXPECT_EQ(status["passed"], 1);
    EXPECT_EQ(stored_rows(other), "");
    const std::string refused = "flashlink_station: cannot write the record " + file +
                                ": database is locked; its rows are kept in memory until it "
                                "takes them\n";
    EXPECT_TRUE(wait_for_errors(station, refused, 1s)) << station.errors;

    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::string written = "flashlink_station: " + std::to_string(writes) +
                                " rows kept in memory written to the record " + file + "\n";
    EXPECT_TRUE(wait_for_errors(station, written, 10s)) << station.errors;
    EXPECT_EQ(get_json("/api/status")["unwritten"], 0);
    EXPECT_EQ(stored_rows(other), id + ":passed");
    // The same row, now stored.
    rows[0]["waiting"] = false;
    EXPECT_EQ(runs(), rows);
    EXPECT_EQ(occurrences(station.errors, refused), 1u) << station.errors;
    // The program request's audit entry waited with the rows and reached the trail, in order.
    EXPECT_TRUE(eventually(
        [&] {
            const json entries = get_json("/api/audit");
            return entries.is_array() && !entries.empty() && entries[0]["action"] == "program";
        },
        10s))
        << get_json("/api/audit").dump();
}
