// A PostgreSQL record whose server goes away: writes wait in the spool, stay visible, and reach
// the server in order once it answers, each once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <sqlite3.h>

#include "record_fixture.h"
#include "scratch_files.h"
#include "spool.h"
#include "station_checks.h"

namespace {

// Every test on this fixture begins with the PostgreSQL record chosen, then opens the record
// itself and takes the server away, either by stopping cluster_ or by a URL that leads nowhere.
class record_postgresql_spool : public record_database {
protected:
    void SetUp() override { use("postgresql"); }

    // Waits until the spool is empty; false after `timeout`.
    static bool drained(record_store& record, std::chrono::seconds timeout) {
        // steady_clock only moves forward, so a change of the system time can neither cut the wait
        // short nor stretch it.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The loop only reads waiting(): the record sends its rows on its own, so the test can do
        // no more than poll. A spool that is already empty gives true at once, without a sleep.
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
    // No polling here, unlike after an outage: with the server up, both writes are through by the
    // time finish_run returns.
    EXPECT_EQ(record->waiting(), 0u);
    EXPECT_TRUE(record->state().server_reachable);

    cluster_->stop();
    // Each run's start is written before its finish: sent in another order, r2 and r3 would
    // end up "running".
    record->start_run(sample_row("r2", "2026-12-16T10:00:02Z", "S", result_running));
    // r3 starts before r2 finishes, so the writes of different runs interleave: start r2, start
    // r3, finish r2, finish r3, start r4. That makes five writes for three runs.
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
    // r1, finished before the stop, and r2, still in the spool, make two passes, even though the
    // listing above leaves r1 out while the server is down.
    EXPECT_EQ(record->counts("station-1", "").passed, 2u);
    EXPECT_EQ(record->counts("station-1", "").failed, 1u);
    // The limit drops r1, of 10:00:01, from the two passes and keeps r2, whose time equals the
    // limit.
    EXPECT_EQ(record->counts("station-1", "2026-12-16T10:00:02Z").passed, 1u);
    // One copy of the state is taken, so the checks below all look at the same moment.
    const record_state down = record->state();
    EXPECT_FALSE(down.server_reachable);
    EXPECT_FALSE(down.unreachable_since.empty());
    EXPECT_FALSE(down.server_error.empty());
    EXPECT_EQ(down.waiting_runs, 3u);
    // Said once, however many writes met the stopped server.
    ASSERT_EQ(notices().size(), 1u);
    // The text between the URL and the ending is the connection error, whose wording is not fixed
    // here, so only the two ends of the notice are compared.
    EXPECT_TRUE(notices()[0].starts_with("cannot reach the record's server " + url_ + ": "))
        << notices()[0];
    EXPECT_TRUE(notices()[0].ends_with("; runs wait in the spool")) << notices()[0];

    std::string error;
    ASSERT_TRUE(cluster_->start(error)) << error;
    // The record finds the server again in its own time after the start, hence a wait with a
    // generous limit instead of a direct check.
    ASSERT_TRUE(drained(*record, std::chrono::seconds(20))) << record->waiting() << " left";
    EXPECT_EQ(server_rows(), "r1:passed r2:passed r3:failed r4:running");
    // r1 is listed again now that the server answers, beside the three runs that came from the
    // spool.
    EXPECT_EQ(listing(*record),
              (std::vector<std::string>{"r4:running", "r3:failed", "r2:passed", "r1:passed"}));
    EXPECT_FALSE(record->run("r2").value().waiting);
    // Still two, as during the outage: r2 has moved from the spool to the server and must not be
    // counted in both.
    EXPECT_EQ(record->counts("station-1", "").passed, 2u);
    EXPECT_TRUE(record->state().server_reachable);
    // The spool can be empty a moment before the notice is said, so its arrival is awaited
    // separately. Without this, reading notices()[1] could run past the end.
    ASSERT_TRUE(eventually([&] { return notices().size() == 2; }, std::chrono::seconds(5)));
    // The notice counts runs, not writes: five writes were sent, but they belong to r2, r3 and r4.
    EXPECT_EQ(notices()[1], "the record's server is reachable again; 3 runs written");
    // Writes go straight to the server again.
    record->finish_run(sample_row("r4", "2026-12-16T10:00:04Z", "S", result_passed));
    EXPECT_EQ(record->waiting(), 0u);
    EXPECT_EQ(server_rows(), "r1:passed r2:passed r3:failed r4:passed");
    EXPECT_EQ(record->counts("station-1", "").passed, 3u);
}

// Two records are opened one after the other: the first can only fill the spool, the second has a
// server and must deliver what the first left behind.
TEST_F(record_postgresql_spool, a_server_unreachable_at_start_gets_the_spool_on_a_later_start) {
    // A socket folder where no server listens; passwords that no message may show.
    const std::string socket = (folder_ / "no-server").string();
    // The password stands in two places, before the host and as a query parameter, because a
    // connection URL allows both and each has to be hidden.
    const std::string nowhere =
        "postgresql://postgres:secret-1@/postgres?password=secret-2&host=" + socket +
        "&user=postgres";
    // What a notice may show: both passwords are gone, while the user, the database and the socket
    // folder remain.
    const std::string shown = "postgresql://postgres@/postgres?host=" + socket + "&user=postgres";
    std::string error;
    auto record = open_record(nowhere, folder_, "station-1", error, heard());
    // An unreachable server does not make opening fail; the record is usable at once and its
    // writes go to the spool.
    ASSERT_NE(record, nullptr) << error;
    record->start_run(sample_row("a", "2026-12-16T10:00:01Z", "S", result_running));
    record->finish_run(sample_row("a", "2026-12-16T10:00:01Z", "S", result_passed));
    record->start_run(sample_row("b", "2026-12-16T10:00:02Z", "S", result_running));
    // Three writes but two runs: a has its start and finish, b only its start.
    EXPECT_EQ(record->waiting(), 2u);
    EXPECT_EQ(listing(*record), (std::vector<std::string>{"b:running", "a:passed"}));
    // Said at once, without the URL's password.
    ASSERT_FALSE(notices().empty());
    EXPECT_TRUE(notices()[0].starts_with("cannot reach the record's server " + shown + ": "))
        << notices()[0];
    // The whole line is searched, not just the URL, since the error text that follows could repeat
    // the connection string. Both passwords share the word looked for.
    EXPECT_EQ(notices()[0].find("secret"), std::string::npos) << notices()[0];
    EXPECT_FALSE(record->state().server_reachable);
    // The first record closes before the second opens, as when a station stops. b has no finish
    // written at this point.
    record.reset();

    // The station starts again, now with a server: its run cut short is interrupted, the rest
    // arrives as written.
    record = open();
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(drained(*record, std::chrono::seconds(20))) << record->waiting() << " left";
    // Only b, whose latest write was still "running", becomes interrupted; a had its finish in the
    // spool and stays passed.
    EXPECT_EQ(server_rows(), "a:passed b:interrupted");
    EXPECT_EQ(listing(*record), (std::vector<std::string>{"b:interrupted", "a:passed"}));
}

// A spool left by a station before work orders (its version 1, one run waiting in it): opened
// by this one, the run still waits, under no order, and new runs keep their order's fields.
TEST(spool_layout, a_version_1_spool_keeps_its_waiting_run_and_takes_the_orders_columns) {
    const std::filesystem::path folder = make_scratch_folder("spool-v1");
    const std::filesystem::path file = folder / "spool.sqlite";
    sqlite3* old = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &old), SQLITE_OK);
    // The table is written out by hand because it must lack the later columns, such as those for
    // the order and the app version. user_version is SQLite's own number in the file header, and 1
    // marks this layout.
    ASSERT_EQ(sqlite3_exec(old, R"(
CREATE TABLE pending (
    sequence INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL, station BLOB NOT NULL,
    port BLOB NOT NULL, serial BLOB NOT NULL, product_id INTEGER NOT NULL,
    firmware_name BLOB NOT NULL, firmware_sha256 TEXT NOT NULL, header_lines BIGINT,
    header_product BLOB, header_firmware BLOB, header_date BLOB, header_comment BLOB,
    started_at TEXT NOT NULL, finished_at TEXT NOT NULL, result TEXT NOT NULL, step BLOB NOT NULL,
    reason BLOB NOT NULL, version BLOB NOT NULL, trace_kept BOOLEAN NOT NULL);
INSERT INTO pending (id, station, port, serial, product_id, firmware_name, firmware_sha256,
    started_at, finished_at, result, step, reason, version, trace_kept)
    VALUES ('old', 'station-1', '1-1', 'SN-1', 1, 'app.hex', 'aa', '2026-12-16T10:00:00Z',
    '2026-12-16T10:00:59Z', 'passed', '', '', '2.0', 0);
PRAGMA user_version = 1;)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(old);
    // The test's own connection is closed first, so that it cannot stand in the way when the spool
    // opens and changes the file.
    sqlite3_close(old);

    std::string error;
    const std::unique_ptr<spool> opened = spool::open(file, error);
    ASSERT_NE(opened, nullptr) << error;
    run_row fresh = sample_row("new", "2026-12-16T11:00:00Z", "SN-2", result_passed);
    fresh.order = std::string(32, 'e');
    fresh.app_version = "FW v2.31";
    fresh.readback_sha256 = std::string(64, 'f');
    ASSERT_TRUE(opened->append(fresh, error)) << error;
    std::vector<std::string> seen;
    for (const run_row& row : opened->latest_rows())
        seen.push_back(row.id + ":" + row.result + ":" + row.order + ":" + row.app_version);
    // The test relies on no order from latest_rows(), so the lines are sorted, which puts "new"
    // before "old".
    std::sort(seen.begin(), seen.end());
    // The two colons that end the old run's line stand for an empty order and an empty app
    // version: the added columns read as empty text for a row written before them.
    EXPECT_EQ(seen, (std::vector<std::string>{"new:passed:" + std::string(32, 'e') + ":FW v2.31",
                                              "old:passed::"}));
    std::filesystem::remove_all(folder);
}

// A spool an earlier station left (layout 1, before the reason class) opens, keeps its writes and
// gives them with their class; a write added after it holds the class it was given.
TEST(spool_layout, a_version_1_spool_gets_the_reason_class_and_keeps_its_writes) {
    const std::filesystem::path folder = make_scratch_folder("spool-layout-");
    // An empty path would make the file below plain "spool.sqlite" in the working directory, so
    // the test stops here instead.
    ASSERT_FALSE(folder.empty());
    const std::filesystem::path file = folder / "spool.sqlite";
    sqlite3* old = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &old), SQLITE_OK);
    // The waiting row's reason holds both a number and the run's own serial, SN-7, the two parts
    // that differ between runs with the same failure. The table has no column for the class.
    const char* layout_1 = R"(
CREATE TABLE pending (sequence INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL,
    station BLOB NOT NULL, port BLOB NOT NULL, serial BLOB NOT NULL, product_id INTEGER NOT NULL,
    firmware_name BLOB NOT NULL, firmware_sha256 TEXT NOT NULL, header_lines BIGINT,
    header_product BLOB, header_firmware BLOB, header_date BLOB, header_comment BLOB,
    started_at TEXT NOT NULL, finished_at TEXT NOT NULL, result TEXT NOT NULL, step BLOB NOT NULL,
    reason BLOB NOT NULL, version BLOB NOT NULL, trace_kept BOOLEAN NOT NULL);
INSERT INTO pending (id, station, port, serial, product_id, firmware_name, firmware_sha256,
    started_at, finished_at, result, step, reason, version, trace_kept) VALUES ('old', 'st',
    '1-4', 'SN-7', 1, 'fw.hex', 'ab', '2026-12-16T10:00:00Z', '2026-12-16T10:00:59Z', 'failed',
    'Vrf', 'mismatch at 0x40 on SN-7', '', 0);
PRAGMA user_version = 1;)";
    ASSERT_EQ(sqlite3_exec(old, layout_1, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(old);
    sqlite3_close(old);

    std::string error;
    auto opened = spool::open(file, error);
    ASSERT_NE(opened, nullptr) << error;
    run_row later = sample_row("new", "2026-12-16T11:00:00Z", "SN-8", result_failed);
    // This class is set by the caller and must come back as given, whereas the old row's class has
    // to be derived from its reason.
    later.reason_class = "verification failed at N";
    ASSERT_TRUE(opened->append(later, error)) << error;
    // front() gives the oldest write and leaves it in the spool; it goes only when remove() is
    // called with its sequence.
    const std::optional<spool::entry> first = opened->front();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->row.id, "old");
    // Derived from "mismatch at 0x40 on SN-7": the number 0x40 becomes N and the row's serial
    // becomes SERIAL.
    EXPECT_EQ(first->row.reason_class, "mismatch at N on SERIAL");
    ASSERT_TRUE(opened->remove(first->sequence));
    EXPECT_EQ(opened->front().value().row.reason_class, "verification failed at N");
    opened.reset();
    std::filesystem::remove_all(folder);
}

// A spool of an earlier layout takes the webhooks' deliveries: a write keeps its own, in order,
// and they go with it when it is dropped; they are counted as waiting until then.
TEST(spool_layout, an_earlier_spool_takes_deliveries_that_travel_and_go_with_their_write) {
    const std::filesystem::path folder = make_scratch_folder("spool-deliveries-");
    ASSERT_FALSE(folder.empty());
    const std::filesystem::path file = folder / "spool.sqlite";
    sqlite3* old = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &old), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(old, R"(
CREATE TABLE pending (sequence INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL,
    station BLOB NOT NULL, port BLOB NOT NULL, serial BLOB NOT NULL, product_id INTEGER NOT NULL,
    firmware_name BLOB NOT NULL, firmware_sha256 TEXT NOT NULL, header_lines BIGINT,
    header_product BLOB, header_firmware BLOB, header_date BLOB, header_comment BLOB,
    started_at TEXT NOT NULL, finished_at TEXT NOT NULL, result TEXT NOT NULL, step BLOB NOT NULL,
    reason BLOB NOT NULL, version BLOB NOT NULL, trace_kept BOOLEAN NOT NULL);
PRAGMA user_version = 1;)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(old);
    sqlite3_close(old);

    std::string error;
    auto opened = spool::open(file, error);
    ASSERT_NE(opened, nullptr) << error;
    const std::vector<std::string> receivers{"http://127.0.0.1:1/a", "http://127.0.0.1:2/b"};
    run_row ended = sample_row("ended", "2026-12-16T11:00:00Z");
    ended.deliveries =
        deliveries_of("ended", "station-1", "{\"id\":\"ended\"}", ended.finished_at, receivers);
    ASSERT_TRUE(opened->append(ended, error)) << error;
    // A second write without deliveries follows, to show that those of the first do not attach to
    // it.
    ASSERT_TRUE(opened->append(sample_row("plain", "2026-12-16T12:00:00Z"), error)) << error;
    // One write for two receivers counts as two deliveries, and the waiting time runs from that
    // run's finish.
    const outbox_waiting waiting = opened->waiting_deliveries("station-1", receivers);
    EXPECT_EQ(waiting.count, 2u);
    EXPECT_EQ(waiting.since, ended.finished_at);
    EXPECT_EQ(opened->waiting_deliveries("station-2", receivers).count, 0u);

    const std::optional<spool::entry> first = opened->front();
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->row.deliveries.size(), 2u);
    // Deliveries come back in the order of the receivers, with ids numbered from 1: index 0 is
    // "ended-1", index 1 is "ended-2". The size check above keeps the index in range.
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        const outbox_delivery& delivery = first->row.deliveries[i];
        EXPECT_EQ(delivery.id, "ended-" + std::to_string(i + 1));
        EXPECT_EQ(delivery.receiver, receivers[i]);
        EXPECT_EQ(delivery.station, "station-1");
        EXPECT_EQ(delivery.body, "{\"id\":\"ended\"}");
        EXPECT_EQ(delivery.seq, ended.deliveries[i].seq);
    }
    // Only the write is removed by name; its two deliveries must leave with it, which brings the
    // count from 2 to 0.
    ASSERT_TRUE(opened->remove(first->sequence));
    EXPECT_EQ(opened->waiting_deliveries("station-1", receivers).count, 0u);
    const std::optional<spool::entry> second = opened->front();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->row.id, "plain");
    EXPECT_TRUE(second->row.deliveries.empty());
    opened.reset();
    std::filesystem::remove_all(folder);
}

// A spool of layout 5 (before audit entries waited in it) opens with their table, keeps its
// writes, and gives each station's entries back whole, oldest first, its newest as the head.
TEST(spool_layout, a_version_5_spool_gains_the_audit_entries_table_and_keeps_its_writes) {
    const std::filesystem::path folder = make_scratch_folder("spool-layout-");
    ASSERT_FALSE(folder.empty());
    const std::filesystem::path file = folder / "spool.sqlite";
    std::string error;
    {
        // The spool makes its own current file here, and the block's end closes it before plain
        // SQLite alters it below.
        auto made = spool::open(file, error);
        ASSERT_NE(made, nullptr) << error;
        ASSERT_TRUE(
            made->append(sample_row("old", "2026-12-16T10:00:00Z", "SN-1", result_passed), error))
            << error;
    }
    sqlite3* old = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &old), SQLITE_OK);
    // Dropping the one table and setting the number back to 5 turns the current file into the
    // earlier layout, with the waiting write left in place.
    ASSERT_EQ(sqlite3_exec(old, "DROP TABLE audit_pending; PRAGMA user_version = 5;", nullptr,
                           nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(old);
    sqlite3_close(old);

    auto opened = spool::open(file, error);
    ASSERT_NE(opened, nullptr) << error;
    EXPECT_EQ(opened->front().value().row.id, "old");
    // No entry for a station is an empty optional, not an error.
    EXPECT_FALSE(opened->audit_end("st", false).has_value());
    audit_event event;
    event.at = "2026-12-16T10:00:01Z";
    event.action = "auto_mode";
    // The length is passed because the text holds a zero byte, at which a plain C string would end
    // after "ana". The last byte is not valid UTF-8, so the user has to be stored and read as raw
    // bytes.
    event.user = std::string("ana\0\xff", 5);
    event.detail = {{"on", true}};
    const audit_entry first = make_audit_entry("st", 7, audit_genesis_hash, event);
    // Built from the number and hash of first, so the two form a chain; other belongs to a
    // separate chain for its own station.
    const audit_entry second = make_audit_entry("st", first.seq, first.hash, event);
    const audit_entry other = make_audit_entry("other", 0, audit_genesis_hash, event);
    // The other station's entry goes in between, so picking by insertion order alone would mix the
    // stations.
    for (const audit_entry& entry : {first, other, second})
        ASSERT_TRUE(opened->append_audit(entry, error)) << error;
    EXPECT_EQ(opened->audit_size("st"), 2u);
    const auto same = [](const audit_entry& a, const audit_entry& b) {
        return a.station == b.station && a.seq == b.seq && a.at == b.at && a.user == b.user &&
               a.role == b.role && a.address == b.address && a.action == b.action &&
               a.detail == b.detail && a.hash == b.hash;
    };
    // The flag picks the end: false gives the station's oldest entry, true its newest.
    const std::optional<spool::audit_item> oldest = opened->audit_end("st", false);
    ASSERT_TRUE(oldest.has_value());
    EXPECT_TRUE(same(oldest->entry, first));
    EXPECT_TRUE(same(opened->audit_end("st", true).value().entry, second));
    // Removal goes by the spool's own sequence, which is separate from the entry's seq in its
    // chain.
    ASSERT_TRUE(opened->remove_audit(oldest->sequence, error)) << error;
    EXPECT_TRUE(same(opened->audit_end("st", false).value().entry, second));
    EXPECT_EQ(opened->audit_size("st"), 1u);
    // Removing an entry of "st" leaves the other station's entry where it was.
    EXPECT_EQ(opened->audit_size("other"), 1u);
    opened.reset();
    std::filesystem::remove_all(folder);
}

}  // namespace
