// The record going away under a running station: a PostgreSQL server stopped (or never there),
// and the SQLite file deleted. The runs go on; the counters, the listing and its CSV hold every
// run meanwhile; the station says so once; and every finished run ends up stored, once.
#include <signal.h>

#include "pg_cluster.h"
#include "station_fixture.h"

namespace {

// Programs the unit at `unit_port` and waits until the station counts `passed` runs passed this
// session (the listing alone holds only what waits while a server is away).
void program_and_wait(httplib::Client& client, const std::string& unit_port, int passed,
                      const std::function<json(const std::string&)>& get) {
    // The body names a single port, so the unit at the other port stays untouched and each call
    // adds exactly one run.
    const httplib::Result program = client.Post(
        "/api/program", json{{"ports", json::array({unit_port})}}.dump(), "application/json");
    // The result is checked before it is read, because a request that got no answer has no status
    // or body.
    ASSERT_TRUE(program);
    ASSERT_EQ(program->status, 202) << program->body;
    // The session's count is cumulative and compared for equality, so callers pass the total
    // expected so far: 1 after the first unit, 2 after the second.
    ASSERT_TRUE(eventually([&] { return get("/api/status")["session"]["passed"] == passed; }, 60s))
        << get("/api/status").dump();
}

// Joins the last cell of each CRLF-ended line, header line included, with a space after each:
// "id,waiting\r\n7,true\r\n" gives "waiting true ". Text after the last CRLF is ignored, so an
// answer without one gives an empty string.
std::string last_csv_cells(const std::string& csv) {
    std::string cells;
    std::size_t start = 0;
    for (std::size_t end; (end = csv.find("\r\n", start)) != std::string::npos; start = end + 2)
        cells += csv.substr(csv.rfind(',', end) + 1, end - csv.rfind(',', end) - 1) + " ";
    return cells;
}

}  // namespace

// Plugs in two units but starts no station, since each test gives its own record options. A test
// must call start_station before program() or csv(), which both talk to the running station.
class station_record_outage : public station_e2e {
protected:
    void SetUp() override {
        station_e2e::SetUp();
        // sim_plug returns the device's index, so the expected 0 and 1 also fix the order of
        // plugging, which the tests rely on when they name ports 1-1 and 1-2.
        ASSERT_EQ(sim_plug(*host, sim_setup(sim_mode::bootloader)), 0);
        ASSERT_EQ(sim_plug(*host, sim_setup(sim_mode::bootloader)), 1);
    }
    void program(const std::string& unit_port, int passed) {
        // The unit must be listed before it can be named in a request; right after a start the
        // station may not have seen it yet.
        ASSERT_TRUE(eventually([&] { return unit_at(unit_port).is_object(); }, 10s));
        program_and_wait(*client, unit_port, passed,
                         [this](const std::string& path) { return get_json(path); });
    }
    std::string csv() {
        // A failure is returned as text because the ASSERT macros need a void function. "no
        // answer" holds no CRLF, so last_csv_cells turns it into an empty string and the
        // comparison fails.
        const httplib::Result result = client->Get("/api/runs.csv", headers);
        if (!result || result->status != 200) return "no answer";
        return result->body;
    }
};

TEST_F(station_record_outage, a_stopped_server_leaves_every_run_counted_listed_and_stored_once) {
    START_TEST_CLUSTER(cluster, error);
    start_station({"--db", cluster.url(), "--firmware", firmware_file().string()});
    program("1-1", 1);
    EXPECT_EQ(get_json("/api/status")["server"]["reachable"], true);

    // The first run is already on the server, so the second is the one that has to wait: total 2,
    // spool 1.
    cluster.stop();
    program("1-2", 2);
    json status = get_json("/api/status");
    EXPECT_EQ(status["passed"], 2) << status.dump();
    EXPECT_EQ(status["day"]["passed"], 2) << status.dump();
    EXPECT_EQ(status["spool"], 1) << status.dump();
    EXPECT_EQ(status["server"]["reachable"], false) << status.dump();
    EXPECT_TRUE(status["server"]["since"].is_string()) << status.dump();
    // With the server away the listing cannot show the first run, so one row is expected although
    // two are counted.
    const json waiting = runs();
    ASSERT_EQ(waiting.size(), 1u) << waiting.dump(1);
    EXPECT_EQ(waiting[0]["serial"], "SIM0002");
    EXPECT_EQ(waiting[0]["waiting"], true);
    // The first word is the column's header cell, the second the waiting run's value.
    EXPECT_EQ(last_csv_cells(csv()), "waiting true ");
    // Ends at the colon because the reason that follows is not fixed text. The same string is
    // searched again at the end of the test.
    const std::string down =
        "flashlink_station: cannot reach the record's server " + cluster.url() + ": ";
    EXPECT_TRUE(wait_for_errors(station, down, 5s)) << station.errors;
    EXPECT_NE(station.errors.find("; runs wait in the spool\n"), std::string::npos)
        << station.errors;

    ASSERT_TRUE(cluster.start(error)) << error;
    EXPECT_TRUE(wait_for_errors(
        station, "flashlink_station: the record's server is reachable again; 1 run written\n", 20s))
        << station.errors;
    // Still 2: a run moving from the spool to the server must not be counted a second time.
    status = get_json("/api/status");
    EXPECT_EQ(status["passed"], 2) << status.dump();
    EXPECT_EQ(status["spool"], 0) << status.dump();
    EXPECT_EQ(status["server"]["reachable"], true) << status.dump();
    const json stored = runs();
    ASSERT_EQ(stored.size(), 2u) << stored.dump(1);
    EXPECT_EQ(stored[0]["waiting"], false);
    EXPECT_EQ(stored[1]["waiting"], false);
    EXPECT_EQ(last_csv_cells(csv()), "waiting false false ");
    std::string counted;
    // Asks the server directly instead of trusting the station. Two rows with two distinct serials
    // rule out a run stored twice, and MIN compares text, so a "failed" or "interrupted" row would
    // sort before "passed" and show up here.
    ASSERT_TRUE(cluster.execute(
        "SELECT COUNT(*) || ' ' || COUNT(DISTINCT serial) || ' ' || MIN(result) FROM runs", error,
        &counted))
        << error;
    EXPECT_EQ(counted, "2 2 passed");
    // Said once each.
    EXPECT_EQ(station.errors.find(down), station.errors.rfind(down)) << station.errors;
}

TEST_F(station_record_outage, a_server_unreachable_at_start_is_said_and_shown_and_runs_spool) {
    // A host starting with a slash is a directory for a Unix socket to PostgreSQL. Nothing creates
    // this one, so connecting fails without any network.
    const std::string nowhere =
        "postgresql:///postgres?host=" + (scratch / "no-server").string() + "&user=postgres";
    start_station({"--db", nowhere, "--firmware", firmware_file().string()});
    EXPECT_TRUE(wait_for_errors(
        station, "flashlink_station: cannot reach the record's server " + nowhere + ": ", 5s))
        << station.errors;
    json status = get_json("/api/status");
    EXPECT_EQ(status["database"], "postgresql");
    EXPECT_EQ(status["server"]["reachable"], false) << status.dump();
    EXPECT_TRUE(status["server"]["since"].is_string()) << status.dump();
    program("1-1", 1);
    status = get_json("/api/status");
    EXPECT_EQ(status["spool"], 1) << status.dump();
    EXPECT_EQ(runs()[0]["waiting"], true);
}

// Without --db the record is the SQLite file in the data folder.
TEST_F(station_record_outage, a_record_file_deleted_mid_session_keeps_every_finished_run) {
    start_station({"--firmware", firmware_file().string()});
    program("1-1", 1);
    const std::string file = (data / "record.sqlite").string();
    // The empty suffix is the record itself; the other two are SQLite's write-ahead log and its
    // shared-memory index. remove() does not throw for a file that is absent, so it does not
    // matter which of them exist.
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(file + suffix);
    // Waiting here before the next run means the first run can be in the new file only by being
    // written again, while the second is recorded after the loss.
    EXPECT_TRUE(wait_for_errors(station,
                                "flashlink_station: the record " + file +
                                    " was deleted while the station ran; its rows are written "
                                    "again into a new file there\n",
                                10s))
        << station.errors;
    program("1-2", 2);
    const json status = get_json("/api/status");
    EXPECT_TRUE(status["file"]["replaced_at"].is_string()) << status.dump();
    EXPECT_EQ(status["file"]["rewritten"], true) << status.dump();
    ASSERT_TRUE(std::filesystem::exists(file));

    ::kill(station.pid, SIGTERM);
    // A new process starts with nothing in memory, so the two rows and the total of 2 below must
    // come from the file on disk.
    ASSERT_EQ(wait_exit(station, 20s), std::optional<int>(0)) << station.errors;
    start_station();
    const json rows = runs();
    ASSERT_EQ(rows.size(), 2u) << rows.dump(1);
    EXPECT_EQ(rows[0]["result"], "passed");
    EXPECT_EQ(rows[1]["result"], "passed");
    EXPECT_EQ(get_json("/api/status")["passed"], 2);
}
