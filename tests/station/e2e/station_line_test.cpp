// Two stations on one PostgreSQL record: each one's sign of life in /api/stations, with its
// figures of the day, and the yield counting the runs of both.
#include <ctime>

#include "pg_cluster.h"
#include "record.h"
#include "station_fixture.h"

namespace {

// Builds one parenthesised VALUES tuple whose 14 items stand in the column order of the INSERT
// below, so a change to either must be made in both. The texts are pasted into SQL unescaped: a
// quote in an argument would end the literal. `started_at` also serves as the finish time, and
// only a "failed" result gets a step and a reason.
std::string run_values(const std::string& id, const std::string& station, const std::string& serial,
                       const std::string& started_at, const std::string& result) {
    const auto bytes = [](const std::string& text) { return "convert_to('" + text + "', 'UTF8')"; };
    return "('" + id + "', " + bytes(station) + ", " + bytes("1-1") + ", " + bytes(serial) +
           ", 1, " + bytes("a.hex") + ", 'aa', '" + started_at + "', '" + started_at + "', '" +
           result + "', " + bytes(result == "failed" ? "Vrf" : "") + ", " +
           bytes(result == "failed" ? "mismatch at 0x10" : "") + ", " + bytes("") + ", false)";
}

TEST_F(station_e2e, two_stations_on_one_record_are_listed_and_counted_together) {
    START_TEST_CLUSTER(cluster, error);
    start_station({"--db", cluster.url()});
    // bench-1 must have reported itself before it is stopped, as the listing of three stations
    // further down counts on its row.
    ASSERT_TRUE(eventually([&] { return get_json("/api/stations").size() == 1; }, 10s));
    EXPECT_EQ(get_json("/api/stations")[0]["station"], "bench-1");
    stop_child(station);

    data = scratch / "bench-2";
    station_name = "bench-2";
    start_station({"--db", cluster.url()});
    // bench-1 failed U1, then passed it; bench-2 passed U2; bench-0 was last seen long ago.
    const std::time_t now = std::time(nullptr);
    // The times are one second apart so that U1's failure comes before its pass; the first-pass
    // figures depend on that order.
    const std::string a = utc_iso(now - 3), b = utc_iso(now - 2), c = utc_iso(now - 1);
    ASSERT_TRUE(cluster.execute(
        "INSERT INTO runs (id, station, port, serial, product_id, firmware_name, "
        "firmware_sha256, started_at, finished_at, result, step, reason, version, trace_kept) "
        "VALUES " +
            run_values("r1", "bench-1", "U1", a, "failed") + ", " +
            run_values("r2", "bench-1", "U1", b, "passed") + ", " +
            run_values("r3", "bench-2", "U2", c, "passed") +
            "; INSERT INTO stations (name, last_seen, started_at) VALUES "
            "(convert_to('bench-0', 'UTF8'), '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
        error))
        << error;

    json stations;
    // Two of the three rows come from the stations' own reports and bench-0's from the INSERT, so
    // the wait ends once bench-2 has reported too.
    ASSERT_TRUE(eventually(
        [&] {
            stations = get_json("/api/stations");
            return stations.size() == 3;
        },
        10s))
        << stations.dump(1);
    EXPECT_EQ(stations[0]["station"], "bench-0");
    EXPECT_EQ(stations[0]["running"], false);
    EXPECT_EQ(stations[1]["station"], "bench-1");
    EXPECT_EQ(stations[1]["running"], true);  // stopped seconds ago: seen within 90 s
    EXPECT_EQ(stations[1]["passed_today"], 1);
    // U1 is bench-1's one unit and its first run failed, so 0 of 1 passed first time although it
    // passed later; bench-2 has 1 of 1.
    EXPECT_EQ(stations[1]["first_pass_today"], 0.0);
    EXPECT_EQ(stations[2]["station"], "bench-2");
    EXPECT_EQ(stations[2]["running"], true);
    EXPECT_EQ(stations[2]["passed_today"], 1);
    EXPECT_EQ(stations[2]["first_pass_today"], 1.0);

    const json figures =
        get_json("/api/yield?since=" + utc_iso(now - 3600) + "&until=" + utc_iso(now + 3600));
    EXPECT_EQ(figures["runs"], 3);
    // U1's two runs count as one unit: 3 runs, 2 units, 1 passed first time (U2), and both passed
    // in the end.
    EXPECT_EQ(figures["units"], 2);
    EXPECT_EQ(figures["first_pass"]["units"], 1);
    EXPECT_EQ(figures["final"]["units"], 2);
    // bench-0 has no runs and so no entry here, which puts bench-2 at index 1 rather than 2.
    ASSERT_EQ(figures["by_station"].size(), 2u);
    EXPECT_EQ(figures["by_station"][1]["station"], "bench-2");
}

}  // namespace
