// The audit trail in the record, SQLite and PostgreSQL alike: a chain of entries listed newest
// first; verify-audit on an intact chain and after an entry is edited, removed or inserted behind
// the station's back; entries written in the transaction of another write; each station's own
// chain on one server; and no password in any entry.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "audit.h"
#include "audit_postgresql.h"
#include "audit_sqlite.h"
#include "password.h"
#include "record_fixture.h"
#include "schema.h"
#include "sessions.h"
#include "sqlite_db.h"
#include "verify_audit_command.h"

#include <libpq-fe.h>

namespace {

// Runs each test body once per backend against a record of its own: SetUp opens the record,
// trail() opens audit trails on it, append_entries() fills a chain, tamper() changes the tables by
// raw SQL, and verify_audit() runs the command and gives back what it printed. An empty url_ means
// the SQLite file in folder_; otherwise url_ names the PostgreSQL database. The record must be
// opened before any trail or raw SQL is used, because that is what creates the audit table.
class audit_both : public record_both {
protected:
    void SetUp() override {
        record_both::SetUp();
        // A skip in the base's SetUp returns only from that function, so without this check the
        // set-up would go on to open a record on a backend that is not to be tested.
        if (IsSkipped()) return;
        // Opening the record makes the schema, the audit table included.
        record_ = open();
        ASSERT_NE(record_, nullptr);
    }

    // Each call opens another trail on the same record, so two calls give two independent writers.
    // A failure is reported with EXPECT, since ASSERT cannot be used in a function that returns a
    // value; the caller gets null and has to check it before use.
    std::unique_ptr<audit_trail> trail(const std::string& station = "station-1") {
        std::string error;
        auto opened = open_audit_trail(url_, folder_, station, error);
        EXPECT_NE(opened, nullptr) << error;
        return opened;
    }

    // Appends `count` entries, the n-th (1-based) with detail {"n": n}.
    void append_entries(audit_trail& to, int count, const std::string& user = "ana") {
        // The last digit of n gives the second, so the time stays well-formed for any count: n = 4
        // gives 10:00:04 and n = 10 gives 10:00:00 again. Times therefore repeat and run backwards
        // in chains longer than nine, and the order of the entries rests on seq alone.
        for (int n = 1; n <= count; ++n) {
            audit_event event{"2027-01-02T10:00:0" + std::to_string(n % 10) + "Z",
                              user,
                              "engineer",
                              "192.0.2.7",
                              "upload_firmware",
                              {{"n", n}, {"file", "app-2.1.hex"}}};
            audit_entry written;
            std::string error;
            // ASSERT leaves only this helper, not the test that called it: after a failed append
            // the chain is short, and the test's later counts show it.
            ASSERT_TRUE(to.append(event, written, error)) << error;
        }
    }

    // What one run of the command gave. The tests expect status 0 for an intact chain, 1 for a
    // broken one, and 2 for a wrong command line or a record that cannot be opened.
    struct verified {
        int status = 0;
        std::string out;
        std::string err;
    };

    // flashlink_station verify-audit on the test's record, with `more` arguments.
    verified verify_audit(std::vector<std::string> more = {}) {
        std::vector<std::string> words = url_.empty()
                                             ? std::vector<std::string>{"--data", folder_.string()}
                                             : std::vector<std::string>{"--db", url_};
        words.insert(words.end(), more.begin(), more.end());
        std::vector<char*> arguments;
        // The pointers are taken only after every word is in place: a vector that grows moves its
        // strings, and a short string keeps its characters inside the object, so earlier pointers
        // would dangle.
        for (std::string& word : words)
            arguments.push_back(word.data());
        std::ostringstream out, err;
        verified result;
        // The folder passed here is the fallback for a command line that names no record; the
        // words built above do name one.
        result.status = run_verify_audit(arguments, "/nonexistent", out, err);
        result.out = out.str();
        result.err = err.str();
        return result;
    }

    // A byte string as an SQL literal of the test's database.
    std::string bytes_literal(const std::string& bytes) {
        // Hexadecimal lets any byte through, quotes and invalid UTF-8 included: "ben" becomes
        // X'62656e' in SQLite and decode('62656e', 'hex') in PostgreSQL. The form matters in
        // comparisons too, as SQLite never finds a blob equal to a text, so a plain quoted name
        // would miss a station stored as bytes.
        std::string hex;
        // The unsigned type keeps the index in range: byte 0xff gives 15 and 15, where a signed
        // char would shift to a negative index.
        for (unsigned char c : bytes) {
            constexpr char digits[] = "0123456789abcdef";
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        return kind_ == "sqlite" ? "X'" + hex + "'" : "decode('" + hex + "', 'hex')";
    }

    // Changes the database behind the record's back, with fixed SQL.
    void tamper(const std::string& sql) {
        if (kind_ == "postgresql") {
            std::string error;
            // %3D is "=" as a URL writes it, and the test's schema name is whatever follows the
            // last one: a URL ending in "search_path%3Dt1" gives "t1". The schema has to stay the
            // last thing in the URL for this to hold.
            const auto schema = url_.substr(url_.rfind("%3D") + 3);
            // The search path is set in the same call as the statement, so the bare table name
            // audit means the one in this test's schema.
            ASSERT_TRUE(cluster_->execute("SET search_path TO " + schema + "; " + sql, error))
                << error;
            return;
        }
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((folder_ / "record.sqlite").c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        const int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
        // sqlite3_exec leaves the message null on success, and a std::string must not be built
        // from null. The text is copied because the next line frees it.
        const std::string error = message ? message : "";
        sqlite3_free(message);
        // The connection is closed before the status is asserted, since a failing ASSERT returns
        // at once and would leave it open on the file.
        sqlite3_close(db);
        ASSERT_EQ(status, SQLITE_OK) << error;
    }

    // Every stored field of every entry, bytes as they are.
    std::string stored_entries() {
        std::string error;
        std::string all;
        for (const std::string station : {"station-1", "station-2"}) {
            auto of = trail(station);
            std::vector<audit_entry> entries;
            // One page of the largest size from offset 0, which covers the handful of entries the
            // tests here write.
            EXPECT_TRUE(of->list({max_audit_limit, 0}, entries, error)) << error;
            for (const audit_entry& e : entries)
                all += e.station + "|" + e.at + "|" + e.user + "|" + e.role + "|" + e.address +
                       "|" + e.action + "|" + e.detail + "|" + e.hash + "\n";
        }
        return all;
    }

    std::unique_ptr<record_store> record_;
};

TEST_P(audit_both, a_chain_of_entries_is_listed_newest_first_and_verifies) {
    auto station = trail();
    ASSERT_NE(station, nullptr);
    append_entries(*station, 5);
    std::vector<audit_entry> entries;
    std::string error;
    // The pair is a limit and an offset into the newest-first list: of 5, 4, 3, 2, 1 it skips one
    // and takes two, giving entries 4 and 3.
    ASSERT_TRUE(station->list({2, 1}, entries, error)) << error;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].seq, 4);
    EXPECT_EQ(entries[1].seq, 3);
    EXPECT_EQ(entries[0].station, "station-1");
    EXPECT_EQ(entries[0].at, "2027-01-02T10:00:04Z");
    EXPECT_EQ(entries[0].user, "ana");
    EXPECT_EQ(entries[0].role, "engineer");
    EXPECT_EQ(entries[0].address, "192.0.2.7");
    EXPECT_EQ(entries[0].action, "upload_firmware");
    // The detail was given as n, then file, but is stored with its keys sorted and without spaces.
    // The hash is taken over this text, so one value must always give the same bytes.
    EXPECT_EQ(entries[0].detail, R"({"file":"app-2.1.hex","n":4})");
    // Each hash follows from the one before it and the entry's canonical form.
    EXPECT_EQ(entries[0].hash, audit_hash(entries[1].hash, entries[0]));
    // The canonical form holds the station and the number as well as the event, so an entry cannot
    // change its place or its chain and keep its hash. The hash itself is left out.
    EXPECT_EQ(audit_canonical(entries[0]),
              R"(["station-1",4,"2027-01-02T10:00:04Z","ana","engineer","192.0.2.7",)"
              R"("upload_firmware",{"file":"app-2.1.hex","n":4}])");

    ASSERT_TRUE(station->list({50, 0}, entries, error)) << error;
    // The vector still held two entries from the call before; a count of five shows that list()
    // replaces its contents and does not add to them.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries.back().seq, 1);
    // Entry 1 has no entry before it, so its hash starts from a fixed constant in place of a
    // previous hash.
    EXPECT_EQ(entries.back().hash, audit_hash(audit_genesis_hash, entries.back()));

    const verified result = verify_audit();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "audit: 5 entries, chain intact\n");
    EXPECT_EQ(result.err, "");
    // The JSON the API gives: detail as the object itself.
    EXPECT_EQ(audit_json({entries.front()}),
              R"([{"action":"upload_firmware","address":"192.0.2.7","at":"2027-01-02T10:00:05Z",)"
              R"("detail":{"file":"app-2.1.hex","n":5},"hash":")" +
                  entries.front().hash +
                  R"(","role":"engineer","seq":5,"station":"station-1","user":"ana"}])");
}

TEST_P(audit_both, an_empty_trail_is_intact_and_a_time_left_out_is_now) {
    EXPECT_EQ(verify_audit().out, "audit: 0 entries, chain intact\n");
    auto station = trail();
    ASSERT_NE(station, nullptr);
    audit_entry written;
    std::string error;
    ASSERT_TRUE(station->append({"", "ana", "admin", "::1", "read_audit", {}}, written, error))
        << error;
    // The time comes from the real clock, so only its length is compared: whole seconds and a
    // closing Z, 20 characters.
    EXPECT_EQ(written.at.size(), std::string("2027-01-02T10:00:00Z").size()) << written.at;
    EXPECT_EQ(written.detail, "{}");
    EXPECT_EQ(verify_audit().out, "audit: 1 entry, chain intact\n");
}

TEST_P(audit_both, verify_audit_names_the_first_entry_edited_removed_or_inserted) {
    // One way to damage the chain: the statements run in order, and `line` is the end of the
    // message expected after the station's name.
    struct tampering {
        std::string what;
        std::vector<std::string> sql;  // applied to a chain of five entries
        std::string line;
    };
    const std::string in_station = " WHERE station = " + bytes_literal("station-1");
    // The walk stops at the first entry that fails. Removing entry 3 leaves 4 where 3 is expected.
    // The insertion in the middle moves 3, 4, 5 to 13, 14, 15 and then to 4, 5, 6, in two steps so
    // that no row lands on a number still held; the copy of entry 2 put at 3 carries a hash made
    // for number 2 after entry 1. The last two cases show that the form is judged before the hash:
    // the spaced detail is the same JSON value, yet not the same bytes.
    const std::vector<tampering> table{
        {"a detail edited",
         {"UPDATE audit SET detail = " + bytes_literal(R"({"file":"evil.hex","n":3})") +
          in_station + " AND seq = 3"},
         "entry 3: its hash does not follow"},
        {"a user edited",
         {"UPDATE audit SET \"user\" = " + bytes_literal("ben") + in_station + " AND seq = 2"},
         "entry 2: its hash does not follow"},
        {"a time edited",
         {"UPDATE audit SET at = '2027-01-01T00:00:00Z'" + in_station + " AND seq = 5"},
         "entry 5: its hash does not follow"},
        {"a hash recomputed by hand",
         {"UPDATE audit SET hash = '" + std::string(64, 'f') + "'" + in_station + " AND seq = 4"},
         "entry 4: its hash does not follow"},
        {"an entry removed",
         {"DELETE FROM audit" + in_station + " AND seq = 3"},
         "entry 4: its number skips (3 expected)"},
        {"the first entry removed",
         {"DELETE FROM audit" + in_station + " AND seq = 1"},
         "entry 2: its number skips (1 expected)"},
        {"an entry inserted at the end",
         {"INSERT INTO audit (station, seq, at, \"user\", role, address, action, detail, hash) "
          "VALUES (" +
          bytes_literal("station-1") + ", 6, '2027-01-02T11:00:00Z', " + bytes_literal("eve") +
          ", 'admin', " + bytes_literal("::1") + ", 'read_audit', " + bytes_literal("{}") + ", '" +
          std::string(64, '0') + "')"},
         "entry 6: its hash does not follow"},
        // The later entries moved up one, and a copy of entry 2 put in the gap.
        {"an entry inserted in the middle",
         {"UPDATE audit SET seq = seq + 10" + in_station + " AND seq >= 3",
          "UPDATE audit SET seq = seq - 9" + in_station + " AND seq >= 13",
          "INSERT INTO audit (station, seq, at, \"user\", role, address, action, detail, hash) "
          "SELECT station, 3, at, \"user\", role, address, action, detail, hash FROM audit" +
              in_station + " AND seq = 2"},
         "entry 3: its hash does not follow"},
        {"invalid UTF-8 written into a field",
         {"UPDATE audit SET address = " + bytes_literal("192.0.2.\xff") + in_station +
          " AND seq = 2"},
         "entry 2: it is not in the trail's form"},
        {"the detail written with spaces",
         {"UPDATE audit SET detail = " + bytes_literal(R"({"file": "app-2.1.hex", "n": 1})") +
          in_station + " AND seq = 1"},
         "entry 1: it is not in the trail's form"},
    };
    for (const tampering& t : table) {
        // With the table emptied, numbering starts at 1 again, so the numbers in each case's
        // statements and expected line fit no matter which cases ran before.
        tamper("DELETE FROM audit");
        auto station = trail();
        ASSERT_NE(station, nullptr);
        append_entries(*station, 5);
        // Checked before the damage, so that a failure found afterwards can only come from the
        // case's own statements.
        ASSERT_EQ(verify_audit().status, 0) << t.what;
        for (const std::string& sql : t.sql)
            tamper(sql);
        const verified result = verify_audit();
        EXPECT_EQ(result.status, 1) << t.what << ": " << result.err;
        EXPECT_EQ(result.out, "audit: station \"station-1\", " + t.line + "\n") << t.what;
        // A broken chain is a result, not an error of the command: it goes to standard output with
        // status 1, and standard error stays empty.
        EXPECT_EQ(result.err, "") << t.what;
    }
}

TEST_P(audit_both, an_entry_is_written_in_the_transaction_of_another_write_or_not_at_all) {
    const audit_event event{"2027-01-02T10:00:00Z", "ana", "operator", "::1", "program",
                            {{"port", "1-2.3"}}};
    audit_entry written;
    std::string error;
    // Both rounds write the same run id, so the second succeeds as a fresh row only if the
    // rollback removed the first.
    run_row row = sample_row("run-1", "2027-01-02T10:00:00Z");
    if (kind_ == "sqlite") {
        std::string open_error;
        auto db = open_sqlite(folder_ / "record.sqlite", open_error);
        ASSERT_NE(db, nullptr) << open_error;
        // No transaction is open yet on this connection, and the append must refuse: an entry
        // committed on its own could outlast the write it describes.
        EXPECT_FALSE(append_audit_sqlite(db.get(), "station-1", event, written, error));
        EXPECT_EQ(error, "an audit entry is appended inside a write transaction");
        for (const char* end : {"ROLLBACK", "COMMIT"}) {
            // BEGIN IMMEDIATE takes SQLite's write lock at the start, not at the first write, so
            // no other writer can add an entry between reading the end of the chain and extending
            // it.
            ASSERT_TRUE(exec_sqlite(db.get(), "BEGIN IMMEDIATE", error)) << error;
            auto upsert = prepare(db.get(), upsert_sql(sql_dialect::sqlite), error);
            ASSERT_NE(upsert, nullptr) << error;
            bind_row(upsert.get(), row, 1);
            ASSERT_EQ(sqlite3_step(upsert.get()), SQLITE_DONE);
            ASSERT_TRUE(append_audit_sqlite(db.get(), "station-1", event, written, error)) << error;
            // The number is 1 in both rounds: the rollback gives it back. A counter that ran on
            // past a rollback would give 2 here and leave a gap that verification reports.
            EXPECT_EQ(written.seq, 1);
            ASSERT_TRUE(exec_sqlite(db.get(), end, error)) << error;
        }
    } else {
        PGconn* connection = PQconnectdb(url_.c_str());
        ASSERT_EQ(PQstatus(connection), CONNECTION_OK);
        EXPECT_FALSE(append_audit_postgresql(connection, "station-1", event, written, error));
        EXPECT_EQ(error, "an audit entry is appended inside a transaction");
        for (const char* end : {"ROLLBACK", "COMMIT"}) {
            // The results of BEGIN and of the INSERT are dropped unread, but a failure in either
            // still shows: without a transaction the append refuses, and after a failed statement
            // PostgreSQL rejects everything until the rollback, so the ASSERT below fails.
            PQclear(PQexec(connection, "BEGIN"));
            PQclear(PQexec(connection,
                           "INSERT INTO runs (id, station, port, serial, product_id, "
                           "firmware_name, firmware_sha256, started_at, finished_at, result, "
                           "step, reason, version, trace_kept) VALUES ('run-1', 'station-1', "
                           "'p', 's', 1, 'f', 'h', 't', '', 'running', '', '', '', false)"));
            ASSERT_TRUE(append_audit_postgresql(connection, "station-1", event, written, error))
                << error;
            EXPECT_EQ(written.seq, 1);
            PQclear(PQexec(connection, end));
        }
        PQfinish(connection);
    }
    // The rolled-back pair left nothing; the committed one both.
    EXPECT_TRUE(record_->run("run-1").has_value());
    std::vector<audit_entry> entries;
    // Read through a newly opened trail, so only what was committed can be seen.
    ASSERT_TRUE(trail()->list({50, 0}, entries, error)) << error;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].action, "program");
    EXPECT_EQ(verify_audit().out, "audit: 1 entry, chain intact\n");
}

// Both trails write to the same station, so each append has to read the last entry and add its
// successor as one step. If two appends read the same end of the chain, both would claim the same
// number and previous hash. The two users' entries may interleave in any order; only the unbroken
// run of 40 is required.
TEST_P(audit_both, appends_from_two_connections_at_once_keep_one_unbroken_chain) {
    auto one = trail();
    auto other = trail();
    ASSERT_TRUE(one && other);
    std::thread first([&] { append_entries(*one, 20, "ana"); });
    std::thread second([&] { append_entries(*other, 20, "ben"); });
    first.join();
    second.join();
    const verified result = verify_audit();
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "audit: 40 entries, chain intact\n");
}

TEST_P(audit_both, a_sign_in_entry_holds_the_name_and_never_the_password) {
    const std::filesystem::path users = folder_ / "users";
    {
        // The inner block closes the file, and so flushes it, before the directory loads it. A
        // line is the name, the role and the password's hash.
        std::ofstream out(users);
        out << "ana operator " << hash_password("s3cret-Horse") << "\n";
    }
    user_directory directory;
    std::string error;
    ASSERT_TRUE(directory.load(users.string(), error)) << error;
    session_table sessions(directory, [] { return std::chrono::steady_clock::now(); });
    auto station = trail();
    ASSERT_NE(station, nullptr);
    audit_entry written;
    // Three attempts: the right password, one that differs in its last letter, and a name that is
    // not in the directory and itself begins with the password, as when someone types it into the
    // wrong field.
    for (const auto& [name, password] :
         std::vector<std::pair<std::string, std::string>>{{"ana", "s3cret-Horse"},
                                                          {"ana", "s3cret-Horsf"},
                                                          {"s3cret-Horse-typed-as-name", "x"}}) {
        const sign_in_result result = sessions.sign_in(name, password, "::1");
        // sign_in() only hands back the event; the caller appends it, for refused attempts as well
        // as successful ones.
        ASSERT_TRUE(station->append(result.event, written, error)) << error;
        EXPECT_EQ(written.user, name);
        EXPECT_EQ(written.action, "sign_in");
    }
    // A caller's detail that carries a password at any depth has it withheld.
    audit_event careless{
        "",
        "ana",
        "admin",
        "::1",
        "create_user",
        {{"password", "s3cret-Horse"}, {"form", {{"name", "cai"}, {"password", "s3cret-Horsf"}}}}};
    ASSERT_TRUE(station->append(careless, written, error)) << error;
    EXPECT_EQ(written.detail,
              R"({"form":{"name":"cai","password":"withheld"},"password":"withheld"})");
    const std::string stored = stored_entries();
    // This text was given both as a wrong password at sign-in and in the nested form of the
    // careless event, so one search covers both ways in.
    EXPECT_EQ(stored.find("s3cret-Horsf"), std::string::npos) << stored;
    // The only place the password's text is found is the name the third sign-in gave.
    EXPECT_EQ(stored.find("s3cret-Horse"), stored.find("s3cret-Horse-typed-as-name")) << stored;
    EXPECT_NE(stored.find(R"({"outcome":"signed in"})"), std::string::npos) << stored;
    EXPECT_NE(stored.find(R"({"outcome":"refused"})"), std::string::npos) << stored;
    EXPECT_EQ(verify_audit().out, "audit: 4 entries, chain intact\n");
}

TEST_P(audit_both, a_request_s_invalid_utf8_is_kept_replaced_and_verifies) {
    auto station = trail();
    ASSERT_NE(station, nullptr);
    audit_entry written;
    std::string error;
    // 0xff can stand nowhere in UTF-8, and 0xc3 opens a two-byte character that is cut off here.
    // Each is replaced by U+FFFD, the bytes EF BF BD, before the entry is hashed, so the stored
    // entry is in the trail's form; the same kind of byte written in later by SQL is reported
    // instead.
    ASSERT_TRUE(
        station->append({"", "an\xff", "", "::1", "sign_in", {{"note", "x\xc3"}}}, written, error))
        << error;
    EXPECT_EQ(written.user, "an\xef\xbf\xbd");
    EXPECT_EQ(written.detail, "{\"note\":\"x\xef\xbf\xbd\"}");
    std::vector<audit_entry> entries;
    ASSERT_TRUE(station->list({1, 0}, entries, error)) << error;
    EXPECT_EQ(entries.at(0).user, written.user);
    EXPECT_EQ(verify_audit().out, "audit: 1 entry, chain intact\n");
}

// The parameter is the backend's name, which the fixture reads as kind_, and it doubles as the
// suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(backends, audit_both, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

using audit_postgresql_stations = audit_both;

// The suite's name is an alias of the same fixture, so that this test can be instantiated for
// PostgreSQL alone while sharing all the helpers.
TEST_P(audit_postgresql_stations, two_stations_keep_their_own_chains_in_one_database) {
    auto one = trail("station-1");
    auto other = trail("station-2");
    ASSERT_TRUE(one && other);
    std::thread first([&] { append_entries(*one, 10); });
    std::thread second([&] { append_entries(*other, 7); });
    first.join();
    second.join();
    std::vector<audit_entry> entries;
    std::string error;
    ASSERT_TRUE(other->list({50, 0}, entries, error)) << error;
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_EQ(entries.front().seq, 7);
    EXPECT_EQ(entries.front().station, "station-2");
    // Without --station the command checks every chain in the database and adds up the entries, 10
    // and 7; with it, only the named chain is read.
    EXPECT_EQ(verify_audit().out, "audit: 17 entries, chain intact\n");
    EXPECT_EQ(verify_audit({"--station", "station-2"}).out, "audit: 7 entries, chain intact\n");

    // "program" is an action the trail also takes, so the entry keeps a valid form and only its
    // hash gives the change away.
    tamper("UPDATE audit SET action = 'program' WHERE station = " + bytes_literal("station-2") +
           " AND seq = 6");
    const verified all = verify_audit();
    EXPECT_EQ(all.status, 1);
    EXPECT_EQ(all.out, "audit: station \"station-2\", entry 6: its hash does not follow\n");
    EXPECT_EQ(verify_audit({"--station", "station-1"}).out, "audit: 10 entries, chain intact\n");
    // An entry moved to the other station's chain does not follow there either.
    tamper("UPDATE audit SET station = " + bytes_literal("station-9") +
           " WHERE station = " + bytes_literal("station-1") + " AND seq = 10");
    // Entry 10 is alone in its new chain, where the first number must be 1, and the number is
    // checked before the hash. The option is needed because station-2's chain is still broken from
    // the step above.
    EXPECT_EQ(verify_audit({"--station", "station-9"}).out,
              "audit: station \"station-9\", entry 10: its number skips (1 expected)\n");
}

INSTANTIATE_TEST_SUITE_P(backends, audit_postgresql_stations, ::testing::Values("postgresql"),
                         [](const auto& info) { return info.param; });

TEST(audit_command, refuses_a_wrong_command_line_and_a_missing_record) {
    struct mistake_case {
        std::vector<std::string> words;
        std::string err;
    };
    const std::string usage =
        "usage: flashlink_station verify-audit [--data DIR | --db URL] [--station NAME]\n";
    // Mistakes in the words themselves end with the usage text; well-formed words that lead to no
    // usable record get the message alone. The empty command line falls back to the folder passed
    // to run_verify_audit, hence /nonexistent/record.sqlite.
    std::vector<mistake_case> table{
        {{"--data", "/a", "--db", "postgresql:///x"},
         "flashlink_station verify-audit: --data and --db name two records: give one\n" + usage},
        // The rule of every program's command line: flashlink's and the station's words.
        {{"--data"},
         "flashlink_station verify-audit: option '--data' needs a value (DIR)\n" + usage},
        {{"--data", ""},
         "flashlink_station verify-audit: option '--data' needs a value (DIR), not an empty "
         "word\n" +
             usage},
        {{"--data", "/a", "--data", "/b"},
         "flashlink_station verify-audit: option '--data' given twice with different values\n" +
             usage},
        {{"--verbose"}, "flashlink_station verify-audit: unknown option '--verbose'\n" + usage},
        {{"extra"}, "flashlink_station verify-audit: unexpected argument 'extra'\n" + usage},
        // The same value twice is one.
        {{"--data", "/nonexistent/flashlink", "--data", "/nonexistent/flashlink"},
         "flashlink_station verify-audit: there is no record "
         "/nonexistent/flashlink/record.sqlite\n"},
        {{"--data", "/nonexistent/flashlink"},
         "flashlink_station verify-audit: there is no record "
         "/nonexistent/flashlink/record.sqlite\n"},
        {{}, "flashlink_station verify-audit: there is no record /nonexistent/record.sqlite\n"},
        {{"--db", "mysql://x"},
         "flashlink_station verify-audit: the record URL must be empty (SQLite) or start with "
         "postgresql://\n"},
    };
    // The cases are taken by non-const reference because the command wants char* arguments, which
    // point straight into each case's own words.
    for (mistake_case& mistake : table) {
        std::vector<char*> arguments;
        for (std::string& word : mistake.words)
            arguments.push_back(word.data());
        std::ostringstream out, err;
        // Status 2 keeps "could not check" apart from status 1, "checked and found broken", for a
        // script that calls the command.
        EXPECT_EQ(run_verify_audit(arguments, "/nonexistent", out, err), 2) << mistake.err;
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str(), mistake.err);
    }
}

}  // namespace
