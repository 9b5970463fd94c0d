// GET /api/yield end to end: the figures of rows written into the station's SQLite record by the
// test, counted by hand; the default window is the local day.
#include <sqlite3.h>

#include "pg_cluster.h"
#include "station_fixture.h"

namespace {

// Two units: U1 fails verification, then passes; U2 passes, then fails the same way at another
// address. First pass 1 of 2, final 1 of 2; the Pareto has one class of both units' failures.
constexpr const char* rows_of_the_test = R"(
INSERT INTO runs (id, station, port, serial, product_id, firmware_name, firmware_sha256,
    started_at, finished_at, result, step, reason, version, trace_kept, reason_class) VALUES
('r1', CAST('bench-1' AS BLOB), CAST('1-1' AS BLOB), CAST('U1' AS BLOB), 1, CAST('a.hex' AS BLOB),
 'aa', '2026-12-16T10:00:00Z', '2026-12-16T10:01:00Z', 'failed', CAST('Vrf' AS BLOB),
 CAST('mismatch at 0x10' AS BLOB), CAST('' AS BLOB), 0, CAST('mismatch at N' AS BLOB)),
('r2', CAST('bench-1' AS BLOB), CAST('1-1' AS BLOB), CAST('U1' AS BLOB), 1, CAST('a.hex' AS BLOB),
 'aa', '2026-12-16T10:05:00Z', '2026-12-16T10:06:00Z', 'passed', CAST('' AS BLOB),
 CAST('' AS BLOB), CAST('2.0' AS BLOB), 0, CAST('' AS BLOB)),
('r3', CAST('bench-1' AS BLOB), CAST('1-2' AS BLOB), CAST('U2' AS BLOB), 1, CAST('a.hex' AS BLOB),
 'aa', '2026-12-16T11:00:00Z', '2026-12-16T11:01:00Z', 'passed', CAST('' AS BLOB),
 CAST('' AS BLOB), CAST('2.0' AS BLOB), 0, CAST('' AS BLOB)),
('r4', CAST('bench-1' AS BLOB), CAST('1-2' AS BLOB), CAST('U2' AS BLOB), 1, CAST('a.hex' AS BLOB),
 'aa', '2026-12-16T11:30:00Z', '2026-12-16T11:31:00Z', 'failed', CAST('Vrf' AS BLOB),
 CAST('mismatch at 0x2000' AS BLOB), CAST('' AS BLOB), 0, CAST('' AS BLOB));
)";

TEST_F(station_e2e, the_yield_of_a_window_counts_the_records_rows) {
    start_station();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data / "record.sqlite").c_str(), &db), SQLITE_OK);
    // The station writes too (its heartbeat): the insert waits for it.
    sqlite3_busy_timeout(db, 10000);
    const int inserted = sqlite3_exec(db, rows_of_the_test, nullptr, nullptr, nullptr);
    const std::string error = sqlite3_errmsg(db);
    sqlite3_close(db);
    ASSERT_EQ(inserted, SQLITE_OK) << error;

    const json figures =
        get_json("/api/yield?since=2026-12-16T10:00:00Z&until=2026-12-16T12:00:00Z");
    EXPECT_EQ(figures["runs"], 4);
    EXPECT_EQ(figures["units"], 2);
    EXPECT_EQ(figures["first_pass"], (json{{"units", 1}, {"rate", 0.5}}));
    EXPECT_EQ(figures["final"], (json{{"units", 1}, {"rate", 0.5}}));
    EXPECT_EQ(
        figures["pareto"],
        (json::array(
            {{{"step", "Vrf"}, {"reason_class", "mismatch at N"}, {"count", 2}, {"share", 1.0}}})));
    EXPECT_EQ(figures["per_hour"],
              (json::array({{{"hour", "2026-12-16T10:00:00Z"}, {"passed", 1}},
                            {{"hour", "2026-12-16T11:00:00Z"}, {"passed", 1}}})));
    ASSERT_EQ(figures["by_port"].size(), 2u) << figures.dump(1);
    EXPECT_EQ(figures["by_port"][1]["port"], "1-2");
    EXPECT_EQ(figures["by_port"][1]["final"]["units"], 0);
    EXPECT_EQ(figures["by_station"][0]["station"], "bench-1");

    const json by_port =
        get_json("/api/yield?since=2026-12-16T10:00:00Z&until=2026-12-16T12:00:00Z&port=1-1");
    EXPECT_EQ(by_port["runs"], 2);
    EXPECT_EQ(by_port["final"]["units"], 1);

    // Today, from the local midnight: none of the test's rows, and 24 hours or so of none.
    const json today = get_json("/api/yield");
    EXPECT_EQ(today["runs"], 0);
    EXPECT_GE(today["per_hour"].size(), 23u);
    EXPECT_LE(today["per_hour"].size(), 25u);
}

}  // namespace

TEST_F(station_e2e, a_yield_the_server_could_not_answer_says_why) {
    START_TEST_CLUSTER(cluster, error);
    start_station({"--db", cluster.url()});
    ASSERT_EQ(get_json("/api/yield")["runs"], 0);
    // The station's connection is lost with the server's restart: the first read finds out.
    ASSERT_TRUE(cluster.restart(error)) << error;
    for (const std::string path : {"/api/yield", "/api/stations"}) {
        const httplib::Result answer = client->Get(path, headers);
        ASSERT_TRUE(answer) << path;
        if (answer->status == 200) continue;
        EXPECT_EQ(answer->status, 503) << path;
        const std::string said = json::parse(answer->body).value("error", "");
        EXPECT_TRUE(said.starts_with("the record cannot be read: ")) << said;
        EXPECT_GT(said.size(), std::string("the record cannot be read: ").size()) << path;
        EXPECT_EQ(said.find('\n'), std::string::npos) << said;
    }
}
