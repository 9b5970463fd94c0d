// The audit trail beside the changes it tells of: a work order created, activated or closed is
// written with its entry in one transaction, on SQLite and on PostgreSQL, so a trail that refuses
// the entry leaves the order as it was and the request is told why; and the entries of a
// PostgreSQL server's outage wait in the spool file, through a station killed, until it is back.
#include <signal.h>
#include <sqlite3.h>

#include <functional>

#include "password.h"
#include "pg_cluster.h"
#include "station_fixture.h"

namespace {

// The record a test drives the station on, and fixed SQL run on it behind the station's back.
struct audited_record {
    // Empty for the SQLite record, where the station is started with no record option of its own.
    std::vector<std::string> arguments;  // the station's record options
    // Returns false and fills `error` when the SQL fails. `value` may be null when the caller
    // wants no result, as for the statements that change the schema.
    std::function<bool(const std::string& sql, std::string& error, std::string* value)> execute;
    // Its message, "entries refused by the test", is looked for again in the station's answers, so
    // the two texts must stay the same.
    std::string refuse_entries;       // makes the audit table refuse every insert
    std::string take_entries;         // takes that back
    // Kept apart from `arguments`, because for SQLite the command is given the data folder while
    // the station gets no record option.
    std::vector<std::string> verify;  // verify-audit's options for this record
};

// Fixed SQL on the SQLite file `file`, beside the station that has it open.
std::function<bool(const std::string&, std::string&, std::string*)> sqlite_execute(
    const std::filesystem::path& file) {
    // `file` is captured by copy, since the returned function outlives the reference it was made
    // from. Each call opens and closes a connection of its own.
    return [file](const std::string& sql, std::string& error, std::string* value) {
        sqlite3* db = nullptr;
        bool done = sqlite3_open(file.c_str(), &db) == SQLITE_OK;
        // Waits up to 10 seconds for a lock the station may hold, where SQLite would otherwise
        // give up at once with a busy error.
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* statement = nullptr;
        // Prepares one statement, and SQLite ignores what follows it. The trigger's inner
        // semicolon does no harm, because CREATE TRIGGER ... END is a single statement.
        done = done && sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK;
        int status = SQLITE_DONE;
        if (done) {
            // A single step runs a change to its end, or stops at the first row of a query;
            // further rows are not read.
            status = sqlite3_step(statement);
            // Without a row, `value` keeps what the caller put there.
            if (status == SQLITE_ROW && value != nullptr)
                *value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        done = done && (status == SQLITE_ROW || status == SQLITE_DONE);
        // The message belongs to the connection, so it is copied before the close below frees it.
        if (!done) error = sqlite3_errmsg(db);
        // Finalized before the close, as sqlite3_close refuses a connection with an open
        // statement. After a failed prepare the statement is null, which finalize accepts.
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return done;
    };
}

audited_record sqlite_record(const std::filesystem::path& data) {
    // The values follow the order of the fields in `audited_record`, and the two trigger texts are
    // a pair: the second drops by name what the first creates.
    return {{},
            sqlite_execute(data / "record.sqlite"),
            "CREATE TRIGGER refuse_entries BEFORE INSERT ON audit BEGIN "
            "SELECT RAISE(ABORT, 'entries refused by the test'); END",
            "DROP TRIGGER refuse_entries",
            {"--data", data.string()}};
}

audited_record postgresql_record(const pg_cluster& cluster) {
    // The function holds the cluster by reference, so the cluster must outlive the record.
    // PostgreSQL needs a trigger function as well; taking the refusal back drops the trigger alone
    // and leaves that function behind, unused.
    return {{"--db", cluster.url()},
            [&cluster](const std::string& sql, std::string& error, std::string* value) {
                return cluster.execute(sql, error, value);
            },
            "CREATE FUNCTION refuse_entries() RETURNS trigger LANGUAGE plpgsql AS "
            "$$BEGIN RAISE EXCEPTION 'entries refused by the test'; END$$; "
            "CREATE TRIGGER refuse_entries BEFORE INSERT ON audit FOR EACH ROW "
            "EXECUTE FUNCTION refuse_entries()",
            "DROP TRIGGER refuse_entries ON audit",
            {"--db", cluster.url()}};
}

class station_audit : public station_e2e {
protected:
    // The first column of the first row, as text. A query that finds no row gives "no value",
    // which then shows in the failed comparison. It uses EXPECT_TRUE because the ASSERT macros
    // can't be used in a function that returns a value.
    std::string value(const audited_record& record, const std::string& sql) {
        std::string error;
        std::string found = "no value";
        EXPECT_TRUE(record.execute(sql, error, &found)) << sql << ": " << error;
        return found;
    }
    httplib::Result post(const std::string& path, const std::string& body = "") {
        return client->Post(path, headers, body, "application/json");
    }

    // Orders refused while the trail refuses, and made with their entries when it takes them.
    void orders_wait_for_their_entries(const audited_record& record) {
        start_station(record.arguments);
        // Uploaded first, because the orders below name their firmware by the SHA-256 of this same
        // image.
        const httplib::Result firmware =
            client->Post("/api/firmware?name=app.hex", test_image_hex(), "text/plain");
        ASSERT_TRUE(firmware && firmware->status == 200);
        const auto order_body = [](const std::string& number) {
            return json{
                {"number", number}, {"firmware", sha256_of(test_image_hex())}, {"quantity", 2}}
                .dump();
        };
        // WO-1 is made while entries are still taken, so that the activate and close refused later
        // have a real order to act on.
        const httplib::Result made = post("/api/orders", order_body("WO-1"));
        ASSERT_TRUE(made && made->status == 201) << (made ? made->body : "no answer");
        const std::string id = json::parse(made->body)["id"];

        std::string error;
        // The trigger is part of the database, not of this connection, so it also stops the
        // inserts of the station that is already running.
        ASSERT_TRUE(record.execute(record.refuse_entries, error, nullptr)) << error;
        const std::string refused = "the audit trail refused the change's entry: ";
        const std::vector<std::pair<std::string, std::string>> changes{
            {"create", "/api/orders"},
            {"activate", "/api/orders/" + id + "/activate"},
            {"close", "/api/orders/" + id + "/close"},
        };
        for (const auto& [what, path] : changes) {
            // The refused create asks for a second number, WO-2: had its row been kept, the count
            // of orders below would be 2 instead of 1.
            const httplib::Result answer =
                post(path, what == "create" ? order_body("WO-2") : std::string());
            ASSERT_TRUE(answer) << what;
            EXPECT_EQ(answer->status, 503) << what << ": " << answer->body;
            // Parsed without exceptions: an answer that isn't JSON fails the check below, with its
            // text shown, instead of throwing.
            const json body = json::parse(answer->body, nullptr, false);
            // The answer must start with the station's own words and hold the database's reason
            // somewhere after them, whatever the database puts around it.
            EXPECT_TRUE(body.is_object() && body["error"].is_string() &&
                        body["error"].get<std::string>().starts_with(refused) &&
                        body["error"].get<std::string>().find("entries refused by the test") !=
                            std::string::npos)
                << what << ": " << answer->body;
        }
        // No order row changed, no order made active.
        EXPECT_EQ(value(record, "SELECT COUNT(*) FROM work_orders"), "1");
        EXPECT_EQ(value(record, "SELECT COUNT(*) FROM work_orders WHERE closed"), "0");
        // The rows alone would not show an order made active in the station's memory, so the
        // station is asked too.
        json status = get_json("/api/status");
        EXPECT_TRUE(status["order"].is_null()) << status.dump();
        EXPECT_EQ(get_json("/api/orders/" + id)["state"], "open");

        // The same station goes on without a restart, so a refusal must not keep it from making
        // the same changes later.
        ASSERT_TRUE(record.execute(record.take_entries, error, nullptr)) << error;
        const httplib::Result activated = post("/api/orders/" + id + "/activate");
        ASSERT_TRUE(activated && activated->status == 200)
            << (activated ? activated->body : "no answer");
        EXPECT_EQ(get_json("/api/status")["order"], id);
        const httplib::Result closed = post("/api/orders/" + id + "/close");
        ASSERT_TRUE(closed && closed->status == 200) << (closed ? closed->body : "no answer");
        EXPECT_TRUE(get_json("/api/status")["order"].is_null());
        EXPECT_EQ(value(record, "SELECT COUNT(*) FROM work_orders WHERE closed"), "1");
        // Each change that was made has its one entry, in the order made.
        for (const char* action : {"create_work_order", "activate_work_order", "close_work_order"})
            EXPECT_EQ(value(record, "SELECT COUNT(*) FROM audit WHERE action = '" +
                                        std::string(action) + "'"),
                      "1")
                << action;
        // Joins each entry to the one numbered directly after it. A count of 1 means that the
        // close follows the activation with no entry and no gap between them.
        EXPECT_EQ(value(record,
                        "SELECT COUNT(*) FROM audit a JOIN audit b ON b.seq = a.seq + 1 "
                        "WHERE a.action = 'activate_work_order' AND b.action = "
                        "'close_work_order'"),
                  "1");

        ::kill(station.pid, SIGTERM);
        ASSERT_EQ(wait_exit(station, 20s), std::optional<int>(0)) << station.errors;
        // The command reads the record in a process of its own, after the station has ended, so
        // the last entries are checked with the rest.
        std::vector<std::string> verify{station_path(), "verify-audit"};
        verify.insert(verify.end(), record.verify.begin(), record.verify.end());
        child_process check = start_process(verify, {}, child_errors::captured);
        EXPECT_EQ(wait_exit(check, 30s), std::optional<int>(0)) << check.output << check.errors;
        EXPECT_NE(check.output.find("chain intact"), std::string::npos) << check.output;
    }
};

}  // namespace

TEST_F(station_audit, an_order_change_on_sqlite_is_made_only_with_its_entry) {
    orders_wait_for_their_entries(sqlite_record(data));
}

TEST_F(station_audit, an_order_change_on_postgresql_is_made_only_with_its_entry) {
    // The macro declares both `cluster` and `error`; `cluster` lives until the test ends, as the
    // record's reference to it needs.
    START_TEST_CLUSTER(cluster, error);
    orders_wait_for_their_entries(postgresql_record(cluster));
}

TEST_F(station_audit, entries_made_while_the_server_is_away_survive_a_kill_and_reach_it_in_order) {
    START_TEST_CLUSTER(cluster, error);
    const std::filesystem::path users = scratch / "users";
    ASSERT_TRUE(write_file(users, "ana operator " + hash_password("ana's pass phrase") + "\n"));
    const std::filesystem::path tokens = scratch / "tokens";
    const std::string token = "line-plc-token";
    // The file holds the token's hash, then a role and a name; the token itself goes in the header
    // below.
    ASSERT_TRUE(write_file(tokens, sha256_of(token) + " operator line-plc\n"));
    headers = {{"Authorization", "Bearer " + token}};
    const std::vector<std::string> arguments{
        "--db",    cluster.url(),  "--firmware",   firmware_file().string(),
        "--users", users.string(), "--token-file", tokens.string()};
    start_station(arguments);

    // Stopped after the station's start, whose entry is already on the server. That is why 3
    // entries wait below, not 4.
    cluster.stop();
    const httplib::Result automatic = post("/api/auto", json{{"on", true}}.dump());
    ASSERT_TRUE(automatic && automatic->status == 200);
    const httplib::Result program = post("/api/program", "{}");
    ASSERT_TRUE(program && program->status == 202) << (program ? program->body : "no answer");
    // Sent without the bearer header. The refused sign-in counts as the third entry, since a
    // failed attempt is audited too.
    const httplib::Result wrong = client->Post(
        "/api/session", json{{"user", "ana"}, {"password", "wrong"}}.dump(), "application/json");
    ASSERT_TRUE(wrong && wrong->status == 401);
    // All three in the spool file, not only in the station's memory, before it is killed.
    const auto spooled = sqlite_execute(data / "spool.sqlite");
    // Gives the error's text when the query fails, so a failed read is simply not "3" and is tried
    // again, and the text shows if the wait runs out.
    const auto kept = [&] {
        std::string count;
        std::string error;
        if (!spooled("SELECT COUNT(*) FROM audit_pending", error, &count)) return error;
        return count;
    };
    // SIGKILL leaves the station no chance to write anything more, so the test waits until the
    // file itself holds the entries.
    EXPECT_TRUE(eventually([&] { return kept() == "3"; }, 10s)) << kept() << station.errors;
    EXPECT_EQ(get_json("/api/status")["audit_waiting"], 3);
    EXPECT_TRUE(wait_for_errors(station,
                                "flashlink_station: the record's server can't take audit "
                                "entries; they wait in the spool, in order, chained as they "
                                "will be sent\n",
                                5s))
        << station.errors;
    ::kill(station.pid, SIGKILL);
    ASSERT_TRUE(wait_exit(station, 20s));

    ASSERT_TRUE(cluster.start(error)) << error;
    start_station(arguments);
    // Asked once, without waiting: the spool must be emptied as part of the start, before the
    // station answers requests.
    EXPECT_EQ(get_json("/api/status")["audit_waiting"], 0);
    EXPECT_EQ(kept(), "0");
    ::kill(station.pid, SIGTERM);
    ASSERT_EQ(wait_exit(station, 20s), std::optional<int>(0)) << station.errors;
    std::string actions;
    ASSERT_TRUE(
        cluster.execute("SELECT string_agg(action, ' ' ORDER BY seq) FROM audit", error, &actions))
        << error;
    // One entry from before the outage, three from the spool, then the second station's start and
    // stop: 1 + 3 + 2 = 6, the count verify-audit prints below.
    EXPECT_EQ(actions, "station_start auto_mode program sign_in station_start station_stop");
    child_process check = start_process({station_path(), "verify-audit", "--db", cluster.url()}, {},
                                        child_errors::captured);
    EXPECT_EQ(wait_exit(check, 30s), std::optional<int>(0)) << check.output << check.errors;
    EXPECT_EQ(check.output, "audit: 6 entries, chain intact\n");
}

TEST_F(station_audit, a_station_started_while_the_server_is_away_keeps_its_trail_until_it_is_back) {
    START_TEST_CLUSTER(cluster, error);
    const std::filesystem::path tokens = scratch / "tokens";
    const std::string token = "line-plc-token";
    ASSERT_TRUE(write_file(tokens, sha256_of(token) + " operator line-plc\n"));
    headers = {{"Authorization", "Bearer " + token}};
    const std::vector<std::string> arguments{"--db",         cluster.url(),
                                             "--firmware",   firmware_file().string(),
                                             "--token-file", tokens.string()};
    const auto set_auto = [&](bool on) {
        const httplib::Result answer = post("/api/auto", json{{"on", on}}.dump());
        ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
    };
    // Killed during an outage with an entry in the spool, then started again before the server
    // is back: its start chains on the spool's entry.
    start_station(arguments);
    cluster.stop();
    set_auto(true);
    // One entry waits, the auto_mode; this station's start was written before the server stopped.
    EXPECT_TRUE(eventually([&] { return get_json("/api/status")["audit_waiting"] == 1; }, 10s));
    ::kill(station.pid, SIGKILL);
    ASSERT_TRUE(wait_exit(station, 20s));
    start_station(arguments);
    set_auto(false);
    // Three wait: the killed station's auto_mode, then the new station's own station_start and
    // auto_mode.
    EXPECT_TRUE(eventually([&] { return get_json("/api/status")["audit_waiting"] == 3; }, 10s))
        << get_json("/api/status").dump() << station.errors;

    ASSERT_TRUE(cluster.start(error)) << error;
    // Here the running station has to notice by itself that the server is back; nothing restarts
    // it or asks it to send.
    EXPECT_TRUE(eventually([&] { return get_json("/api/status")["audit_waiting"] == 0; }, 20s))
        << station.errors;
    ::kill(station.pid, SIGTERM);
    ASSERT_EQ(wait_exit(station, 20s), std::optional<int>(0)) << station.errors;

    // Started during an outage with nothing in the spool to chain on: its entries wait in memory.
    cluster.stop();
    start_station(arguments);
    set_auto(true);
    // Two wait, the station_start and the auto_mode. The stop before them was written while the
    // server was up, so no older entry waits with them.
    EXPECT_TRUE(eventually([&] { return get_json("/api/status")["audit_waiting"] == 2; }, 10s))
        << get_json("/api/status").dump() << station.errors;
    ASSERT_TRUE(cluster.start(error)) << error;
    EXPECT_TRUE(eventually([&] { return get_json("/api/status")["audit_waiting"] == 0; }, 20s))
        << station.errors;
    ::kill(station.pid, SIGTERM);
    ASSERT_EQ(wait_exit(station, 20s), std::optional<int>(0)) << station.errors;

    std::string actions;
    ASSERT_TRUE(
        cluster.execute("SELECT string_agg(action, ' ' ORDER BY seq) FROM audit", error, &actions))
        << error;
    // The first two stations leave five entries, as the killed one has no station_stop, and the
    // third adds three: 8 in all.
    EXPECT_EQ(actions,
              "station_start auto_mode station_start auto_mode station_stop station_start "
              "auto_mode station_stop");
    child_process check = start_process({station_path(), "verify-audit", "--db", cluster.url()}, {},
                                        child_errors::captured);
    EXPECT_EQ(wait_exit(check, 30s), std::optional<int>(0)) << check.output << check.errors;
    EXPECT_EQ(check.output, "audit: 8 entries, chain intact\n");
}
