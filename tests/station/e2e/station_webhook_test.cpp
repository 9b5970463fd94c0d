// Webhooks wired into the running station: each finished run POSTed, signed, to real receivers on
// 127.0.0.1 from the record's outbox; none lost through a receiver's outage, a SIGKILL of the
// station or a PostgreSQL outage; a receiver that refuses for good given up and said once.
#include <signal.h>
#include <sqlite3.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "pg_cluster.h"
#include "station_fixture.h"
#include "test_certificate.h"
#include "webhook_receiver.h"

namespace {

// SetUp writes this text to the file the station reads, and signature_of uses it as the key here,
// so both ends must keep to the one constant. The file adds a newline that this key does not have:
// signatures agree only if the station leaves the newline out.
const std::string secret = "the line's shared secret";

// The signature, computed here on its own: HMAC-SHA256 of the body under the secret.
std::string signature_of(const std::string& body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // HMAC writes raw bytes into the buffer and their count into size, 32 for SHA-256.
    // EVP_MAX_MD_SIZE leaves room for the longest digest the library has.
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &size);
    static const char digits[] = "0123456789abcdef";
    std::string hex = "sha256=";
    for (unsigned int i = 0; i < size; ++i) {
        // The high half of a byte goes first, in lower case: 0xA7 gives "a7". The whole text is
        // thus "sha256=" and 64 digits.
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0x0F];
    }
    return hex;
}

// Checks every request the receiver got: signed with the secret, JSON, and one body per delivery
// id however often it came. The run ids delivered, each once.
std::set<std::string> checked_runs(const std::vector<received_request>& requests) {
    // Holds the first body seen under each delivery id, the yardstick for later arrivals of the
    // same id.
    std::map<std::string, std::string> bodies;
    std::set<std::string> runs;
    for (const received_request& request : requests) {
        EXPECT_EQ(request.signature, signature_of(request.body)) << request.body;
        EXPECT_EQ(request.content_type, "application/json");
        EXPECT_EQ(request.path, "/hooks/runs");
        // emplace leaves an entry that is already there, so for a repeat known points to the
        // earlier body and first is false. For a new id the comparison below is of the body with
        // itself.
        const auto [known, first] = bodies.emplace(request.delivery, request.body);
        // A repeat is the same delivery, byte for byte.
        EXPECT_EQ(known->second, request.body) << request.delivery;
        // With exceptions off, a body that is not JSON gives a discarded value, which is no
        // object. It is reported and skipped, since value() would throw on it.
        const json row = json::parse(request.body, nullptr, false);
        EXPECT_TRUE(row.is_object()) << request.body;
        if (!row.is_object()) continue;
        const std::string id = row.value("id", "");
        // A delivery is named after its run: run "ab" must come as "ab-1".
        EXPECT_EQ(request.delivery, id + "-1");
        // Repeats of a delivery are allowed and add nothing. A failed insert on a first arrival
        // means that another delivery id has already brought this run.
        if (first) {
            EXPECT_TRUE(runs.insert(id).second) << "run " << id << " under two ids";
        }
    }
    return runs;
}

// Gives the ids as a set, to be compared with what checked_runs returns whatever the order of the
// rows or of the arrivals.
std::set<std::string> run_ids(const json& rows) {
    std::set<std::string> ids;
    for (const json& row : rows)
        ids.insert(row["id"].get<std::string>());
    return ids;
}

// The outbox's rows in an SQLite record, "id state attempts last_error" each, by id.
std::vector<std::string> outbox_rows(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    // Read-only, as the record belongs to a station that may be running: a missing file is not
    // created. A file that cannot be opened gives no rows.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT id || ' ' || state || ' ' || attempts || ' ' || last_error FROM "
                           "outbox ORDER BY id",
                           -1, &statement, nullptr);
        // A failed prepare, such as for a table not there yet, leaves the statement null and the
        // loop is skipped. Any step result other than a row ends the reading.
        while (statement && sqlite3_step(statement) == SQLITE_ROW)
            rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
    }
    // Called after a failed open too, since SQLite may hand out a handle even then. Closing a null
    // one does nothing.
    sqlite3_close(db);
    return rows;
}

}  // namespace

// Gives each test a secret file and the steps they share: hooked builds the options, program makes
// one run and waits for its result, and webhooks_status and nothing_waits follow the deliveries
// through the API.
class station_webhook : public station_e2e {
protected:
    void SetUp() override {
        station_e2e::SetUp();
        secret_file = scratch / "webhook.secret";
        // The unnamed stream is closed at the end of this statement, so the text is on file before
        // a test starts the station.
        std::ofstream(secret_file) << secret << "\n";
    }
    // The options for a station that delivers to this receiver, with those of the single test
    // added at the end. The receiver must exist first, as its URL holds its port.
    std::vector<std::string> hooked(const webhook_receiver_server& receiver,
                                    std::vector<std::string> more = {}) {
        std::vector<std::string> arguments{
            "--webhook",          receiver.url(), "--webhook-secret-file",
            secret_file.string(), "--firmware",   firmware_file().string()};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    }
    // Here passed is the session's total after this run, not the runs to add: three calls in a row
    // on one station take 1, 2 and 3. A failed ASSERT leaves only this function, and the test goes
    // on.
    void program(const std::string& unit_port, int passed) {
        ASSERT_TRUE(eventually([&] { return unit_at(unit_port).is_object(); }, 10s));
        const httplib::Result started =
            client->Post("/api/program", headers, json{{"ports", json::array({unit_port})}}.dump(),
                         "application/json");
        ASSERT_TRUE(started);
        // 202 says only that the run was accepted. Its end is seen in the session's count, polled
        // below.
        ASSERT_EQ(started->status, 202) << started->body;
        ASSERT_TRUE(
            eventually([&] { return get_json("/api/status")["session"]["passed"] == passed; }, 60s))
            << get_json("/api/status").dump();
    }
    json webhooks_status() { return get_json("/api/status")["webhooks"]; }
    // Zero is also what a station reports before its first run, so a test has to wait for a run or
    // a request before this says anything about deliveries.
    bool nothing_waits(std::chrono::milliseconds timeout) {
        return eventually([&] { return webhooks_status()["waiting"] == 0; }, timeout);
    }

    std::filesystem::path secret_file;
};

// An https:// receiver is trusted by the CA the station is given and by nothing else: with
// another CA its deliveries wait, said once, and reach it once the station is started with its own.
TEST_F(station_webhook, an_https_receiver_is_checked_against_the_ca_given) {
    ASSERT_TRUE(write_self_signed(scratch / "receiver.crt", scratch / "receiver.key"));
    ASSERT_TRUE(write_self_signed(scratch / "other.crt", scratch / "other.key"));
    webhook_receiver_server receiver({}, scratch / "receiver.crt", scratch / "receiver.key");
    ASSERT_TRUE(receiver.url().starts_with("https://"));
    ASSERT_EQ(sim_plug(*host, sim_setup(sim_mode::bootloader)), 0);
    start_station(hooked(receiver, {"--webhook-ca", (scratch / "other.crt").string()}));
    program("1-1", 1);
    // Tried, refused by the certificate check, and left waiting.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(webhooks_status()["waiting"], 1);
    // The certificate is checked during the handshake, before any HTTP is sent, so the receiver
    // has no request to record.
    EXPECT_TRUE(receiver.requests().empty());
    ::kill(station.pid, SIGTERM);
    // The station must be gone before its messages are searched and the next one is started. A
    // waiting delivery does not keep it from ending with status 0.
    ASSERT_EQ(wait_exit(station, 20s), std::optional<int>(0)) << station.errors;
    EXPECT_NE(station.errors.find("not taken (the receiver's certificate is not trusted"),
              std::string::npos)
        << station.errors;

    // No unit is programmed after this start: the request that arrives can only be the delivery
    // kept from the first station.
    start_station(hooked(receiver, {"--webhook-ca", (scratch / "receiver.crt").string()}));
    ASSERT_TRUE(receiver.wait_for_requests(1));
    EXPECT_EQ(checked_runs(receiver.requests()), run_ids(get_json("/api/runs")));
    EXPECT_TRUE(nothing_waits(20s));
}

TEST_F(station_webhook, every_run_arrives_signed_as_its_row_through_a_receiver_outage) {
    webhook_receiver_server receiver;
    ASSERT_EQ(sim_plug(*host, sim_setup(sim_mode::bootloader)), 0);
    ASSERT_EQ(sim_plug(*host, sim_setup(sim_mode::bootloader)), 1);
    start_station(hooked(receiver));
    EXPECT_EQ(webhooks_status(), (json{{"waiting", 0}, {"since", nullptr}}));
    program("1-1", 1);
    // The first run is received before the outage, so that the two runs made during it are the
    // ones expected to wait.
    ASSERT_TRUE(receiver.wait_for_requests(1));

    receiver.go_down();
    program("1-2", 2);
    program("1-1", 3);
    // Both figures are taken from one answer, so they describe the same moment.
    const json waiting = webhooks_status();
    EXPECT_EQ(waiting["waiting"], 2) << waiting.dump();
    EXPECT_TRUE(waiting["since"].is_string()) << waiting.dump();
    // Stops before the delivery id, as either of the two waiting runs may be the one named.
    const std::string failing =
        "flashlink_station: webhook http://127.0.0.1:" + std::to_string(receiver.port()) +
        "/hooks/runs: delivery ";
    EXPECT_TRUE(wait_for_errors(station, failing, 10s)) << station.errors;
    EXPECT_NE(station.errors.find(" not taken (no connection); trying again, after pauses growing "
                                  "to 300 s, until it is\n"),
              std::string::npos)
        << station.errors;

    receiver.come_back();
    // Pauses grow with each failed try, so the outage has to stay short for the next try to fall
    // within these 30 s.
    ASSERT_TRUE(nothing_waits(30s)) << get_json("/api/status").dump();
    const json rows = runs();
    ASSERT_EQ(rows.size(), 3u) << rows.dump(1);
    const std::vector<received_request> requests = receiver.requests();
    EXPECT_EQ(checked_runs(requests), run_ids(rows));
    // Each body is the run's row as the API gives it, the order and the operator included.
    for (const received_request& request : requests) {
        const json body = json::parse(request.body);
        // Checked apart from the comparison below, which would also hold if body and row both
        // lacked the two fields.
        EXPECT_TRUE(body.contains("order") && body.contains("operator")) << request.body;
        // Rows are matched by id, since deliveries need not arrive in the order the API lists the
        // runs.
        for (const json& row : rows) {
            if (row["id"] == body["id"]) {
                EXPECT_EQ(body, row);
            }
        }
    }
    EXPECT_TRUE(wait_for_errors(station, "delivering again, delivery ", 5s)) << station.errors;
    EXPECT_EQ(webhooks_status(), (json{{"waiting", 0}, {"since", nullptr}}));
}

TEST_F(station_webhook, a_station_killed_while_deliveries_wait_sends_them_after_its_restart) {
    webhook_receiver_server receiver;
    // Down before the station starts, so no delivery can get through before the kill and both must
    // wait.
    receiver.go_down();
    ASSERT_EQ(sim_plug(*host, sim_setup(sim_mode::bootloader)), 0);
    ASSERT_EQ(sim_plug(*host, sim_setup(sim_mode::bootloader)), 1);
    start_station(hooked(receiver, {"--auto"}));
    const json rows = wait_for_rows("passed", 2, 60s);
    EXPECT_TRUE(eventually([&] { return webhooks_status()["waiting"] == 2; }, 10s))
        << get_json("/api/status").dump();
    ::kill(station.pid, SIGKILL);
    // Only the end itself is asked for, not a status. SIGKILL gives the process no chance to save
    // anything, so what is sent later was already stored.
    ASSERT_TRUE(wait_exit(station, 10s));

    receiver.come_back();
    // Started without --auto this time, so the two requests stand for the runs made before the
    // kill.
    start_station(hooked(receiver));
    ASSERT_TRUE(receiver.wait_for_requests(2));
    ASSERT_TRUE(nothing_waits(30s)) << get_json("/api/status").dump();
    EXPECT_EQ(checked_runs(receiver.requests()), run_ids(rows));
    for (const std::string& row : outbox_rows(data / "record.sqlite"))
        EXPECT_NE(row.find(" delivered "), std::string::npos) << row;
}

TEST_F(station_webhook, a_receiver_that_answers_400_is_given_up_marked_and_said_once_each) {
    // Answers 400 to every request, whatever its two arguments.
    webhook_receiver_server receiver([](const std::string&, int) { return 400; });
    ASSERT_EQ(sim_plug(*host, sim_setup(sim_mode::bootloader)), 0);
    ASSERT_EQ(sim_plug(*host, sim_setup(sim_mode::bootloader)), 1);
    start_station(hooked(receiver, {"--auto"}));
    const json rows = wait_for_rows("passed", 2, 60s);
    ASSERT_TRUE(receiver.wait_for_requests(2));
    ASSERT_TRUE(nothing_waits(10s)) << get_json("/api/status").dump();
    std::vector<std::string> outbox;
    ASSERT_TRUE(eventually(
        [&] {
            outbox = outbox_rows(data / "record.sqlite");
            // The size is tested first, so that both indexes exist. Polling covers a moment when
            // only one of the rows is marked.
            return outbox.size() == 2 && outbox[1].find(" given_up ") != std::string::npos &&
                   outbox[0].find(" given_up ") != std::string::npos;
        },
        10s));
    // The 0 is the attempts column: the refusal is final and is not counted there as a try.
    for (const std::string& row : outbox)
        EXPECT_NE(row.find(" given_up 0 the receiver answered 400"), std::string::npos) << row;
    // No retry comes of it, before or after a restart.
    ::kill(station.pid, SIGTERM);
    ASSERT_EQ(wait_exit(station, 20s), std::optional<int>(0)) << station.errors;
    const std::string said = station.errors;
    for (const json& row : rows) {
        const std::string line =
            "flashlink_station: webhook http://127.0.0.1:" + std::to_string(receiver.port()) +
            "/hooks/runs: delivery " + row["id"].get<std::string>() +
            "-1 given up: the receiver answered 400, which is not retried\n";
        EXPECT_NE(said.find(line), std::string::npos) << said;
        // The first and the last match are at the same place only if the line occurs once.
        EXPECT_EQ(said.find(line), said.rfind(line)) << said;
    }
    start_station(hooked(receiver));
    // Rows given up stay in the outbox but do not count as waiting.
    EXPECT_EQ(webhooks_status()["waiting"], 0);
    EXPECT_EQ(receiver.requests().size(), 2u);
    EXPECT_EQ(checked_runs(receiver.requests()), run_ids(rows));
}

TEST_F(station_webhook, without_a_webhook_the_status_says_null) {
    start_station({"--firmware", firmware_file().string()});
    const json status = get_json("/api/status");
    // Must hold before the next line: reading a missing key of a const json is undefined, and a
    // missing key is not the same answer as null.
    ASSERT_TRUE(status.contains("webhooks")) << status.dump();
    EXPECT_TRUE(status["webhooks"].is_null()) << status.dump();
}

TEST_F(station_webhook, mistakes_in_the_webhook_options_end_in_status_2_with_the_usage) {
    const std::string missing = (scratch / "missing.secret").string();
    // Each case pairs the options added to a valid command line with the exact message they must
    // bring.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--webhook"}, "option '--webhook' needs a value (URL)"},
        {{"--webhook", "ftp://127.0.0.1/x", "--webhook-secret-file", secret_file.string()},
         "webhook URL 'ftp://127.0.0.1/x' is neither http:// nor https://"},
        {{"--webhook", "http://127.0.0.1:1/x"}, "option '--webhook' needs '--webhook-secret-file'"},
        {{"--webhook", "http://127.0.0.1:1/x", "--webhook-secret-file", missing},
         "cannot read the webhook secret file '" + missing + "'"},
        {{"--webhook-ca", secret_file.string()},
         "options '--webhook-secret-file' and '--webhook-ca' need '--webhook'"},
    };
    for (const auto& [arguments, line] : cases) {
        std::vector<std::string> argv{station_path(), "--listen", "127.0.0.1:0", "--data",
                                      data.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        child_process refused =
            start_process(argv, sim_child_environment(*host), child_errors::captured);
        // A station that accepted the options would keep running and fail this wait.
        EXPECT_EQ(wait_exit(refused, 10s), std::optional<int>(2)) << line;
        // The message must be the first thing said and end its line, with the usage right after
        // it.
        EXPECT_TRUE(refused.errors.starts_with("flashlink_station: " + line + "\nusage: "))
            << refused.errors;
        EXPECT_NE(refused.errors.find("  --webhook URL "), std::string::npos) << refused.errors;
    }
}

TEST_F(station_webhook, with_postgresql_stopped_the_deliveries_come_with_the_runs_it_gets_back) {
    START_TEST_CLUSTER(cluster, error);
    webhook_receiver_server receiver;
    ASSERT_EQ(sim_plug(*host, sim_setup(sim_mode::bootloader)), 0);
    ASSERT_EQ(sim_plug(*host, sim_setup(sim_mode::bootloader)), 1);
    start_station(hooked(receiver, {"--db", cluster.url()}));
    // Another station's delivery in the shared record is that station's to send, not this one's.
    ASSERT_TRUE(cluster.execute(
        "INSERT INTO outbox (id, station, receiver, body, seq, created_at) VALUES ('other-1', "
        "'bench-2', convert_to('" +
            receiver.url() + "', 'UTF8'), '{}', 1, '2027-01-01T00:00:00Z')",
        error))
        << error;
    program("1-1", 1);
    ASSERT_TRUE(receiver.wait_for_requests(1));
    // The receiver has it once the station has its answer and has marked it in the record: only
    // then does the outage below leave it out of what waits.
    ASSERT_TRUE(nothing_waits(30s)) << get_json("/api/status").dump();

    cluster.stop();
    program("1-2", 2);
    program("1-1", 3);
    const json waiting = webhooks_status();
    EXPECT_EQ(waiting["waiting"], 2) << waiting.dump();
    EXPECT_TRUE(waiting["since"].is_string()) << waiting.dump();
    // The two runs made without the database are held in the spool, the same two whose deliveries
    // wait.
    EXPECT_EQ(get_json("/api/status")["spool"], 2);
    // The receiver is up all the while. That it still has one request shows that the new
    // deliveries are held back until the database returns.
    EXPECT_EQ(receiver.requests().size(), 1u);

    ASSERT_TRUE(cluster.start(error)) << error;
    // The count includes the request from before the outage: 1 + 2 = 3.
    ASSERT_TRUE(receiver.wait_for_requests(3));
    ASSERT_TRUE(nothing_waits(30s)) << get_json("/api/status").dump();
    const json rows = runs();
    ASSERT_EQ(rows.size(), 3u) << rows.dump(1);
    // This would also catch the other station's row being sent: its body {} has no id, so "-1"
    // would be expected where "other-1" came.
    EXPECT_EQ(checked_runs(receiver.requests()), run_ids(rows));
    std::string counted;
    ASSERT_TRUE(
        cluster.execute("SELECT string_agg(state, ' ' ORDER BY seq) FROM outbox WHERE station = "
                        "convert_to('bench-1', 'UTF8')",
                        error, &counted))
        << error;
    // One word for each of this station's rows, in seq order. The station filter keeps the row of
    // bench-2 out.
    EXPECT_EQ(counted, "delivered delivered delivered");
    ASSERT_TRUE(cluster.execute("SELECT state FROM outbox WHERE id = 'other-1'", error, &counted))
        << error;
    // Still pending although it names the same receiver, so the station picks its deliveries by
    // station and not by receiver alone.
    EXPECT_EQ(counted, "pending");
}
