// Signing in and what each role may change, end to end: the users file, the session cookie and
// its CSRF token, the lock-out, the ends of a session (the station's clock moved on through
// FLASHLINK_STATION_CLOCK_SHIFT_FILE), tokens with roles, and the audit trail the station writes.
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <thread>

#include "password.h"
#include "pg_cluster.h"
#include "station_fixture.h"

namespace {
// The plain passwords exist only in the test; the users file gets their hashes. The trail test
// searches stderr and answers for these exact strings, so each must be a text that would not turn
// up there by chance.
constexpr std::string_view operator_password = "ana's pass phrase";
constexpr std::string_view engineer_password = "eli's pass phrase";
constexpr std::string_view admin_password = "ada's pass phrase";
// Sent whole as a Bearer header, while the token file holds only its SHA-256. This one's line
// names a role and a user, and admin_token's line is the hash alone, so the two cover both line
// formats.
constexpr std::string_view operator_token = "line-plc-token";
constexpr std::string_view admin_token = "old-bench-token";

// What a caller must hold to act as a signed-in user: the cookie goes with each request, the CSRF
// token also with each one that changes something. Both strings are empty if sign_in_ok failed.
struct signed_in {
    std::string cookie;  // "flashlink_session=ID", for a Cookie header
    std::string csrf;
};
}  // namespace

class station_sign_in : public station_e2e {
protected:
    // The users, token and clock files are written and the clock file's path is in environment
    // before start_station, since a process gets its environment when it starts. Later moves of
    // the clock only rewrite the file, with the station still running.
    void SetUp() override {
        station_e2e::SetUp();
        users = scratch / "users";
        ASSERT_TRUE(write_file(users, users_text(true)));
        const std::filesystem::path tokens = scratch / "tokens";
        // One token with its role and name, one a bare hash as before tokens had roles.
        ASSERT_TRUE(write_file(tokens, sha256_of(operator_token) + " operator line-plc\n" +
                                           sha256_of(admin_token) + "\n"));
        clock_file = scratch / "clock";
        shift_clock(std::chrono::seconds(0));
        environment.push_back("FLASHLINK_STATION_CLOCK_SHIFT_FILE=" + clock_file.string());
        start_station({"--users", users.string(), "--token-file", tokens.string()});
    }

    // One line a user: name, role, hash. Without the admin the file has two users instead of
    // three, which the SIGHUP test uses to see that a reload takes ada's access away.
    static std::string users_text(bool with_admin) {
        std::string text = "ana operator " + hash_password(operator_password) + "\n" +
                           "eli engineer " + hash_password(engineer_password) + "\n";
        if (with_admin) text += "ada admin " + hash_password(admin_password) + "\n";
        return text;
    }

    // The shift counts from the real clock, not from the shift before: 29 minutes and then 54
    // leaves the station 54 ahead, not 83. Writing 0 brings it back. A failed ASSERT here leaves
    // only this helper, and the calling test goes on.
    void shift_clock(std::chrono::seconds by) {
        ASSERT_TRUE(write_file(clock_file, std::to_string(by.count()) + "\n"));
    }

    httplib::Result sign_in(std::string_view user, std::string_view password) {
        const json body = {{"user", user}, {"password", password}};
        httplib::Result result = client->Post("/api/session", body.dump(), "application/json");
        // Bodies are gathered in sign_in, get_as and post_as, so that the trail test can search
        // them for passwords at its end. A request sent straight through client is not added, and
        // one without an answer has no body to add.
        if (result) answers += result->body;
        return result;
    }

    signed_in sign_in_ok(std::string_view user, std::string_view password) {
        const httplib::Result result = sign_in(user, password);
        // ASSERT macros need a function returning void, so a failure is recorded with ADD_FAILURE
        // and an empty signed_in returned. The test then goes on, and its later requests carry an
        // empty cookie.
        if (!result || result->status != 200) {
            ADD_FAILURE() << "sign-in of " << user << ": "
                          << (result ? std::to_string(result->status) + " " + result->body
                                     : std::string("no answer"));
            return {};
        }
        const std::string cookie = result->get_header_value("Set-Cookie");
        // Only the part before the first semicolon goes back in a Cookie header:
        // flashlink_session=ID; HttpOnly; Path=/ becomes flashlink_session=ID. With no semicolon
        // find gives npos, and substr keeps the whole value.
        return {cookie.substr(0, cookie.find(';')), json::parse(result->body)["csrf"]};
    }

    httplib::Result get_as(const signed_in& who, const std::string& path) {
        httplib::Result result = client->Get(path.c_str(), {{"Cookie", who.cookie}});
        if (result) answers += result->body;
        return result;
    }

    // The body goes as JSON. Firmware is uploaded as text/plain, so those requests are built by
    // hand with the same two headers. Passing false for with_csrf leaves the token out while the
    // cookie stays valid, to test that the cookie alone changes nothing.
    httplib::Result post_as(const signed_in& who, const std::string& path, const std::string& body,
                            bool with_csrf = true) {
        httplib::Headers sent{{"Cookie", who.cookie}};
        if (with_csrf) sent.emplace("X-CSRF-Token", who.csrf);
        httplib::Result result = client->Post(path.c_str(), sent, body, "application/json");
        if (result) answers += result->body;
        return result;
    }

    // 0 stands for no answer at all. It equals no HTTP status, so a lost connection fails the
    // comparison in the test instead of dereferencing an empty result.
    static int status_of(const httplib::Result& result) { return result ? result->status : 0; }

    std::filesystem::path users;
    std::filesystem::path clock_file;
    std::string answers;  // every answer's body, searched for a password
};

TEST_F(station_sign_in,
       a_wrong_password_and_an_unknown_name_get_the_same_401_and_a_sign_in_its_cookie) {
    // Before a sign-in the API asks for one; the page's own files come all the same.
    const httplib::Result unknown_caller = client->Get("/api/units");
    ASSERT_TRUE(unknown_caller);
    EXPECT_EQ(unknown_caller->status, 401);
    EXPECT_EQ(json::parse(unknown_caller->body)["sign_in"], true);
    EXPECT_EQ(status_of(client->Get("/")), 200);

    const httplib::Result wrong = sign_in("ana", "not ana's");
    const httplib::Result nobody = sign_in("nobody", "not ana's");
    ASSERT_TRUE(wrong && nobody);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_EQ(nobody->status, 401);
    // The bodies must match as well as the status: any difference would tell a caller which names
    // are in the users file.
    EXPECT_EQ(wrong->body, nobody->body);
    EXPECT_FALSE(wrong->has_header("Set-Cookie"));

    const httplib::Result made = sign_in("eli", engineer_password);
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 200) << made->body;
    const json session = json::parse(made->body);
    EXPECT_EQ(session["user"], "eli");
    EXPECT_EQ(session["role"], "engineer");
    EXPECT_EQ(session["csrf"].get<std::string>().size(), 64u);
    const std::string cookie = made->get_header_value("Set-Cookie");
    EXPECT_TRUE(cookie.starts_with("flashlink_session=")) << cookie;
    for (const char* attribute : {"; HttpOnly", "; SameSite=Strict", "; Path=/"})
        EXPECT_NE(cookie.find(attribute), std::string::npos) << attribute << " in " << cookie;
    EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "no TLS, no Secure: " << cookie;

    const signed_in eli{cookie.substr(0, cookie.find(';')), session["csrf"]};
    const httplib::Result who = get_as(eli, "/api/session");
    ASSERT_TRUE(who);
    // The whole object is compared, so an extra field would fail too. The CSRF token has to be the
    // one given at sign-in, which lets a page that was loaded again fetch it with its cookie and
    // go on making changes.
    EXPECT_EQ(json::parse(who->body),
              json({{"user", "eli"}, {"role", "engineer"}, {"csrf", session["csrf"]}}));
    EXPECT_EQ(status_of(get_as(eli, "/api/units")), 200);

    // Signed out, the cookie opens nothing.
    EXPECT_EQ(status_of(post_as(eli, "/api/session/end", "{}")), 200);
    EXPECT_EQ(status_of(get_as(eli, "/api/units")), 401);
}

TEST_F(station_sign_in,
       each_role_and_token_changes_only_what_it_may_and_a_change_needs_the_csrf_token) {
    const signed_in ana = sign_in_ok("ana", operator_password);
    const signed_in eli = sign_in_ok("eli", engineer_password);
    const signed_in ada = sign_in_ok("ada", admin_password);
    const std::string hex = test_image_hex();

    // Ana's cookie and CSRF token belong together here, so the 403 can come only from her role.
    // Eli sends the same upload below and gets 200.
    const httplib::Result refused =
        client->Post("/api/firmware?name=image.hex",
                     {{"Cookie", ana.cookie}, {"X-CSRF-Token", ana.csrf}}, hex, "text/plain");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(json::parse(refused->body)["needs"], "engineer");
    EXPECT_NE(refused->body.find("engineer"), std::string::npos) << refused->body;

    // Without the session's CSRF token, or with another session's, a change is refused.
    EXPECT_EQ(status_of(post_as(eli, "/api/auto", R"({"on": true})", false)), 403);
    // Both halves are valid, but from different sessions. A check that took any live session's
    // token would let this through; the token has to be the one made with eli's cookie.
    EXPECT_EQ(
        status_of(client->Post("/api/auto", {{"Cookie", eli.cookie}, {"X-CSRF-Token", ana.csrf}},
                               R"({"on": true})", "application/json")),
        403);

    const httplib::Result taken =
        client->Post("/api/firmware?name=image.hex",
                     {{"Cookie", eli.cookie}, {"X-CSRF-Token", eli.csrf}}, hex, "text/plain");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->status, 200) << taken->body;
    EXPECT_EQ(status_of(post_as(ana, "/api/auto", R"({"on": true})")), 200);
    EXPECT_EQ(status_of(post_as(ana, "/api/auto", R"({"on": false})")), 200);

    // The trail is the admin's.
    EXPECT_EQ(status_of(get_as(eli, "/api/audit")), 403);
    EXPECT_EQ(status_of(get_as(ada, "/api/audit")), 200);

    // A token's line gives its role; a bare hash is an admin's, as before.
    const httplib::Headers plc{{"Authorization", "Bearer " + std::string(operator_token)}};
    const httplib::Headers bench{{"Authorization", "Bearer " + std::string(admin_token)}};
    EXPECT_EQ(status_of(client->Post("/api/firmware?name=image.hex", plc, hex, "text/plain")), 403);
    EXPECT_EQ(status_of(client->Post("/api/auto", plc, R"({"on": false})", "application/json")),
              200);
    EXPECT_EQ(status_of(client->Get("/api/audit", plc)), 403);
    EXPECT_EQ(status_of(client->Get("/api/audit", bench)), 200);
    const httplib::Result plc_session = client->Get("/api/session", plc);
    ASSERT_TRUE(plc_session);
    EXPECT_EQ(json::parse(plc_session->body)["user"], "line-plc");
    EXPECT_EQ(json::parse(plc_session->body)["role"], "operator");
    // An unknown token is 401, as no caller is known, where a known one with too low a role gets
    // 403.
    EXPECT_EQ(status_of(client->Get("/api/units", {{"Authorization", "Bearer wrong"}})), 401);
}

TEST_F(station_sign_in, five_failures_lock_the_name_for_a_minute_the_right_password_too) {
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(status_of(sign_in("ana", "guess " + std::to_string(i))), 401) << i;
    // The sixth try has the right password and must still get 429. If the lock were looked at only
    // after a wrong password, guessing could go on through it and the right guess would get in.
    const httplib::Result locked = sign_in("ana", operator_password);
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->status, 429);
    EXPECT_NE(locked->body.find("try again in a minute"), std::string::npos) << locked->body;
    // Another name is not locked by ana's failures.
    EXPECT_EQ(status_of(sign_in("eli", engineer_password)), 200);
    // One second past the minute the answer promises. The station runs on, so it is the shifted
    // clock and not a restart that lifts the lock.
    shift_clock(std::chrono::seconds(61));
    EXPECT_EQ(status_of(sign_in("ana", operator_password)), 200);

    const signed_in ada = sign_in_ok("ada", admin_password);
    const json trail = json::parse(get_as(ada, "/api/audit?limit=20")->body);
    std::vector<std::string> outcomes;
    // Eli's and ada's sign-ins are in the trail as well, so only ana's are kept. That leaves
    // seven: five guesses, the try during the lock and the one after it.
    for (const json& entry : trail)
        if (entry["action"] == "sign_in" && entry["user"] == "ana")
            outcomes.push_back(entry["detail"]["outcome"]);
    // Newest first.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"signed in", "locked out", "refused", "refused",
                                                  "refused", "refused", "refused"}));
}

// A name no person can have is refused before its password is checked: a request can put no more
// than a name's length into the audit trail, whatever size of body it sends.
TEST_F(station_sign_in, a_sign_in_with_a_name_over_255_bytes_is_refused_and_not_written) {
    // 255 is the last length taken: that name goes on to the password check and gets 401. 256 is
    // the first one refused, and 60000 shows that a far larger body meets the same rule and not
    // some other limit.
    const std::string longest(255, 'n');
    const std::string over(256, 'o');
    const std::string huge(60000, 'h');
    EXPECT_EQ(status_of(sign_in(longest, "guess")), 401);
    for (const std::string& name : {over, huge}) {
        const httplib::Result refused = sign_in(name, "guess");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400) << name.size();
        // With false as the last argument a body that is no JSON gives a discarded value instead
        // of an exception, so the comparison fails and the body is printed.
        EXPECT_EQ(json::parse(refused->body, nullptr, false),
                  json({{"error", "the name is at most 255 bytes"}}))
            << refused->body;
    }
    const signed_in ada = sign_in_ok("ada", admin_password);
    const json trail = json::parse(get_as(ada, "/api/audit?limit=20")->body);
    std::vector<std::size_t> sizes;
    for (const json& entry : trail)
        if (entry["action"] == "sign_in" && entry["detail"]["outcome"] == "refused")
            sizes.push_back(entry["user"].get<std::string>().size());
    // Only the 255-byte name left a refused entry. The two longer ones must be missing altogether,
    // not cut to length, and ada's own sign-in is left out by its outcome.
    EXPECT_EQ(sizes, std::vector<std::size_t>{255});
}

// Each sign-in is a tenth of a second of Argon2id on a worker: a flood of them from callers no
// one knows takes a few at once and refuses the rest, so the workers and their queue stay for the
// callers known already, whose every request is answered.
TEST_F(station_sign_in, a_flood_of_sign_ins_leaves_the_api_to_callers_known_already) {
    constexpr int flooders = 100;
    constexpr int most_each = 50;
    // Shared by the flood's threads and the test's own, hence atomic. Each answer is counted once:
    // busy for a 503 with the expected text, refused for a 401, other for the rest, a missing
    // answer included.
    std::atomic<bool> done{false};
    std::atomic<int> busy{0};
    std::atomic<int> refused{0};
    std::atomic<int> other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < flooders; ++i) {
        // i is captured by value, since the loop changes it while the threads run; the rest is
        // captured by reference and must outlive the join below. Each thread has its own client,
        // so client stays free for the known caller's requests.
        threads.emplace_back([&, i] {
            httplib::Client flood("127.0.0.1", port);
            flood.set_read_timeout(60s);
            for (int n = 0; n < most_each && !done; ++n) {
                // Each request has a name of its own, such as x3-7 for thread 3's eighth. Five
                // failures lock a name, so a repeated one would soon answer 429, which counts as
                // other and fails the test.
                const json body = {{"user", "x" + std::to_string(i) + "-" + std::to_string(n)},
                                   {"password", "guess"}};
                const httplib::Result result =
                    flood.Post("/api/session", body.dump(), "application/json");
                const int status = result ? result->status : 0;
                if (status == 503 &&
                    result->body.find("too many sign-ins at once") != std::string::npos)
                    ++busy;
                else if (status == 401)
                    ++refused;
                else
                    ++other;
            }
        });
    }
    // Once the flood runs, every request of a known caller is answered as it would be alone.
    EXPECT_TRUE(eventually([&] { return refused + busy > flooders; }, 60s));
    // By now more than 100 answers have come to 100 threads, so at least one thread is past its
    // first request and the flood is under way. The known caller uses a token, as a sign-in now
    // could itself be turned away.
    const httplib::Headers admin{{"Authorization", "Bearer " + std::string(admin_token)}};
    std::vector<int> statuses;
    for (int i = 0; i < 20; ++i)
        statuses.push_back(status_of(client->Get("/api/runs", admin)));
    // The threads stop after the request they are in. Nothing before the join may leave the test
    // early: destroying a thread that is still joinable ends the whole process, so the statuses
    // are collected first and checked only after the join.
    done = true;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(statuses, std::vector<int>(20, 200));
    // At least one sign-in must have been turned away, or the flood never reached the limit and
    // the 20 good answers would prove nothing.
    EXPECT_GT(busy, 0);
    EXPECT_EQ(other, 0);
    // The flood over, a sign-in is checked again.
    EXPECT_EQ(status_of(sign_in("ana", operator_password)), 200);
}

TEST_F(station_sign_in, a_session_ends_after_thirty_idle_minutes_and_after_twelve_hours_in_all) {
    const signed_in idle = sign_in_ok("ana", operator_password);
    const signed_in busy = sign_in_ok("eli", engineer_password);
    // Both sessions are used at minute 29, which starts their idle time again: idle now lasts
    // until 59, not 30. Busy is used once more at 54, so at 59 only idle has gone its 30 minutes
    // without a request.
    shift_clock(std::chrono::minutes(29));
    EXPECT_EQ(status_of(get_as(idle, "/api/units")), 200);
    EXPECT_EQ(status_of(get_as(busy, "/api/units")), 200);
    shift_clock(std::chrono::minutes(54));
    EXPECT_EQ(status_of(get_as(busy, "/api/units")), 200);
    shift_clock(std::chrono::minutes(29 + 30));
    EXPECT_EQ(status_of(get_as(idle, "/api/units")), 401);

    // A request every 25 minutes keeps a session open, up to twelve hours after its sign-in.
    std::chrono::minutes at(54);
    // From 54 in steps of 25 the last request falls at minute 704, since the next would be 729 and
    // past the 720 of twelve hours.
    while (at + std::chrono::minutes(25) < std::chrono::hours(12)) {
        at += std::chrono::minutes(25);
        shift_clock(at);
        ASSERT_EQ(status_of(get_as(busy, "/api/units")), 200) << at.count() << " minutes";
    }
    // Minute 720 is only 16 after the last request, so the idle limit cannot be what ends the
    // session here; the 401 has to come from the twelve hours.
    shift_clock(std::chrono::hours(12));
    EXPECT_EQ(status_of(get_as(busy, "/api/units")), 401);
}

// An event stream opened with a session lasts no longer than the session: signed out, or idle
// for its 30 minutes, the page behind it gets no more of the station's units and runs.
TEST_F(station_sign_in, an_event_stream_ends_with_the_session_that_opened_it) {
    struct stream_case {
        const char* what;
        std::function<void(const signed_in&)> end;
    };
    const std::vector<stream_case> table = {
        {"signed out",
         [&](const signed_in& who) {
             EXPECT_EQ(status_of(post_as(who, "/api/session/end", "{}")), 200);
         }},
        {"idle for 30 minutes", [&](const signed_in&) { shift_clock(std::chrono::minutes(31)); }},
    };
    for (const stream_case& one : table) {
        // Each case starts at shift 0, so a case that moved the clock leaves nothing behind for
        // the next sign-in, whatever the order of the table.
        shift_clock(std::chrono::seconds(0));
        const signed_in ana = sign_in_ok("ana", operator_password);
        std::atomic<bool> opened = false;
        std::atomic<bool> given_up = false;
        std::atomic<bool> ended = false;
        // Get returns only when the stream is over, so it needs a thread and a client of its own
        // while the test ends the session. The thread uses ana and the flags by reference, so it
        // is joined in the same turn of the loop.
        std::thread reader([&] {
            httplib::Client own("127.0.0.1", port);
            const auto until = std::chrono::steady_clock::now() + 30s;
            // Called for each piece of the stream that arrives: true reads on, false breaks the
            // stream off from this side. given_up therefore tells the test's own hang-up from an
            // end made by the station, as ended is set after both.
            own.Get("/api/events", {{"Cookie", ana.cookie}}, [&](const char*, std::size_t) {
                opened = true;
                // The heartbeat comes every 2 s: a stream still open after 30 s is given up.
                if (std::chrono::steady_clock::now() < until) return true;
                given_up = true;
                return false;
            });
            ended = true;
        });
        // The session may end only once data has come. Ended earlier, the stream might be refused
        // at its opening, and the test would not show that an open one is closed. EXPECT and not
        // ASSERT, so that the join is still reached.
        EXPECT_TRUE(eventually([&] { return opened.load(); }, 20s)) << one.what;
        one.end(ana);
        reader.join();
        EXPECT_TRUE(ended.load()) << one.what;
        EXPECT_FALSE(given_up.load()) << one.what << ": the stream outlived its session";
        EXPECT_EQ(status_of(get_as(ana, "/api/units")), 401) << one.what;
    }
}

TEST_F(station_sign_in, a_bad_users_file_on_sighup_keeps_the_users_read_before) {
    ASSERT_TRUE(write_file(users, "ana operator not-a-hash\n"));
    ASSERT_EQ(::kill(station.pid, SIGHUP), 0);
    // The signal is handled some time after kill returns, so the test waits for the message.
    // Without that, the sign-in below could be answered before the file was read and would say
    // nothing about the reload.
    ASSERT_TRUE(wait_for_errors(station, "the users read before stay", 10s)) << station.errors;
    // One line, said once, as the users file's refusals read.
    EXPECT_NE(station.errors.find("flashlink_station: " + users.string() +
                                  ": line 1: the hash is no Argon2id string (flashlink_station "
                                  "hash-password makes one); the users read before stay\n"),
              std::string::npos)
        << station.errors;
    // The message must not carry its ending twice, as it would if both the reader of the file and
    // its caller added it.
    EXPECT_EQ(station.errors.find("stay; the users read before stay"), std::string::npos)
        << station.errors;
    EXPECT_EQ(status_of(sign_in("ada", admin_password)), 200);

    ASSERT_TRUE(write_file(users, users_text(false)));
    ASSERT_EQ(::kill(station.pid, SIGHUP), 0);
    ASSERT_TRUE(wait_for_errors(station, "2 users", 10s)) << station.errors;
    // Ada's password is still the right one, so the 401 shows that the good file replaced the
    // whole list and was not merged into the old one.
    EXPECT_EQ(status_of(sign_in("ada", admin_password)), 401);
    EXPECT_EQ(status_of(sign_in("eli", engineer_password)), 200);
}

TEST_F(station_sign_in,
       the_trail_tells_every_change_never_a_password_and_verify_audit_sees_it_edited) {
    const signed_in ana = sign_in_ok("ana", operator_password);
    const signed_in eli = sign_in_ok("eli", engineer_password);
    // Eli's name with ana's password: the entry has the name tried but an empty role, which is why
    // it reads as sign_in eli with a space after it in the list below.
    EXPECT_EQ(status_of(sign_in("eli", operator_password)), 401);
    EXPECT_EQ(status_of(client->Post("/api/firmware?name=image.hex",
                                     {{"Cookie", eli.cookie}, {"X-CSRF-Token", eli.csrf}},
                                     test_image_hex(), "text/plain")),
              200);
    EXPECT_EQ(status_of(post_as(ana, "/api/auto", R"({"on": true})")), 200);
    EXPECT_EQ(status_of(post_as(ana, "/api/auto", R"({"on": false})")), 200);
    EXPECT_EQ(status_of(post_as(ana, "/api/program", "{}")), 202);
    EXPECT_EQ(status_of(post_as(ana, "/api/session/end", "{}")), 200);
    const signed_in ada = sign_in_ok("ada", admin_password);
    const httplib::Result listed = get_as(ada, "/api/audit?limit=100");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->status, 200) << listed->body;
    const json trail = json::parse(listed->body);

    // Oldest first, what each entry says.
    std::vector<std::string> told;
    for (auto it = trail.rbegin(); it != trail.rend(); ++it) {
        const json& entry = *it;
        told.push_back(entry["action"].get<std::string>() + " " + entry["user"].get<std::string>() +
                       " " + entry["role"].get<std::string>());
        // The station's start has no caller. Its user and role are empty, so its text ends in two
        // spaces, and its address is not checked.
        if (entry["action"] != "station_start") {
            EXPECT_EQ(entry["address"], "127.0.0.1") << entry;
        }
    }
    EXPECT_EQ(told, (std::vector<std::string>{
                        "station_start  ", "sign_in ana operator", "sign_in eli engineer",
                        "sign_in eli ", "upload_firmware eli engineer", "auto_mode ana operator",
                        "auto_mode ana operator", "program ana operator", "sign_out ana operator",
                        "sign_in ada admin"}));
    // trail itself is newest first, so these indexes count back from ada's sign-in at 0: sign_out
    // 1, program 2, auto mode off 3, on 4, upload 5.
    EXPECT_EQ(trail[3]["detail"]["on"], false);
    EXPECT_EQ(trail[5]["detail"]["sha256"], sha256_of(test_image_hex()));

    ::kill(station.pid, SIGTERM);
    // The station has to be gone before the next steps: its stderr is then complete, and nothing
    // else writes the database while it is copied and edited.
    ASSERT_EQ(wait_exit(station, 20s), 0);
    for (const std::string_view password : {operator_password, engineer_password, admin_password}) {
        EXPECT_EQ(station.errors.find(password), std::string::npos) << "stderr holds " << password;
        EXPECT_EQ(answers.find(password), std::string::npos) << "an answer holds " << password;
        EXPECT_EQ(listed->body.find(password), std::string::npos) << "the trail holds " << password;
    }

    // Runs the station's program once more as a separate command on the data directory. A status
    // without a value equals neither 0 nor 1, so a check with no exit code fails either
    // expectation.
    const auto verify = [&] {
        child_process check = start_process(
            {station_path(), "verify-audit", "--data", data.string()}, {}, child_errors::captured);
        const std::optional<int> status = wait_exit(check, 30s);
        return std::pair(status, check.output);
    };
    const auto [intact, intact_out] = verify();
    EXPECT_EQ(intact, 0) << intact_out;
    EXPECT_NE(intact_out.find("chain intact"), std::string::npos) << intact_out;

    // Each change to the trail made in the database behind the station's back is found.
    const std::vector<std::pair<std::string, std::string>> edits{
        {"an edit", "UPDATE audit SET role = 'admin' WHERE seq = 2"},
        {"a deletion", "DELETE FROM audit WHERE seq = 3"},
        {"an insertion",
         "INSERT INTO audit SELECT station, 99, at, \"user\", role, address, action, "
         "detail, hash FROM audit WHERE seq = 4"},
    };
    const std::filesystem::path file = data / "record.sqlite";
    const std::filesystem::path pristine = scratch / "pristine.sqlite";
    std::filesystem::copy_file(file, pristine);
    for (const auto& [what, statement] : edits) {
        // Each edit starts from the untouched copy. Otherwise the first would leave the trail
        // broken, and the later ones would be reported whether or not they could be found by
        // themselves.
        std::filesystem::copy_file(pristine, file,
                                   std::filesystem::copy_options::overwrite_existing);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << what << ": " << sqlite3_errmsg(db);
        // Closed before verify runs, so the other process does not meet a database this one still
        // holds open.
        sqlite3_close(db);
        const auto [status, out] = verify();
        EXPECT_EQ(status, 1) << what << ": " << out;
    }
}

TEST_F(station_sign_in, each_run_row_names_who_asked_for_it_or_switched_auto_mode_on) {
    headers = {{"Authorization", "Bearer " + std::string(admin_token)}};
    const signed_in ana = sign_in_ok("ana", operator_password);
    const signed_in eli = sign_in_ok("eli", engineer_password);
    ASSERT_EQ(status_of(client->Post("/api/firmware?name=image.hex",
                                     {{"Cookie", eli.cookie}, {"X-CSRF-Token", eli.csrf}},
                                     test_image_hex(), "text/plain")),
              200);
    ASSERT_EQ(sim_plug(*host, sim_setup(sim_mode::bootloader)), 0);
    // Plugging in only starts the discovery, so the test waits until the unit is listed before it
    // asks for a program run.
    ASSERT_TRUE(eventually([&] { return unit_at("1-1").is_object(); }, 30s));
    const httplib::Result asked = post_as(ana, "/api/program", "{}");
    ASSERT_TRUE(asked);
    ASSERT_EQ(asked->status, 202) << asked->body;
    json rows = wait_for_rows("passed", 1, 60s);
    ASSERT_EQ(rows.size(), 1u) << rows.dump(1);
    EXPECT_EQ(rows[0]["operator"], "ana");

    // Auto mode's runs are the operator's who switched it on.
    ASSERT_EQ(status_of(post_as(eli, "/api/auto", R"({"on": true})")), 200);
    // Nobody asks for this run: the unit is plugged in with auto mode on. Eli switched it on and
    // ana asked for the run before, so a name carried over from that run would show.
    ASSERT_GE(sim_plug(*host, sim_setup(sim_mode::bootloader)), 0);
    rows = wait_for_rows("passed", 2, 60s);
    ASSERT_EQ(rows.size(), 2u) << rows.dump(1);
    // Rows come newest first, so the second run is now at 0, where ana's was before.
    EXPECT_EQ(rows[0]["operator"], "eli");
    const httplib::Result csv = client->Get("/api/runs.csv", headers);
    ASSERT_TRUE(csv);
    EXPECT_NE(csv->body.find(",operator,"), std::string::npos) << csv->body;
}

// The same on a PostgreSQL record: the station's own trail, edited, an entry deleted, one
// inserted behind its back, is found broken by verify-audit --db.
TEST_F(station_sign_in,
       verify_audit_finds_the_trail_on_postgresql_edited_behind_the_stations_back) {
    START_TEST_CLUSTER(cluster, error);
    ::kill(station.pid, SIGTERM);
    // SetUp started the station without --db, so it is stopped and started again on the cluster.
    // That run's entries are not in this record, and the count below begins with the new
    // station_start.
    ASSERT_EQ(wait_exit(station, 20s), 0);
    start_station({"--users", users.string(), "--db", cluster.url()});
    sign_in_ok("ana", operator_password);
    EXPECT_EQ(status_of(sign_in("ana", "wrong")), 401);
    sign_in_ok("eli", engineer_password);
    ::kill(station.pid, SIGTERM);
    // A clean exit comes first, so that station_stop is written and the count of entries is final.
    ASSERT_EQ(wait_exit(station, 20s), 0);

    const auto verify = [&] {
        child_process check = start_process({station_path(), "verify-audit", "--db", cluster.url()},
                                            {}, child_errors::captured);
        const std::optional<int> status = wait_exit(check, 30s);
        return std::pair(status, check.output);
    };
    const auto [intact, intact_out] = verify();
    ASSERT_EQ(intact, 0) << intact_out;
    // Entries: station_start, three sign-ins, station_stop.
    EXPECT_NE(intact_out.find("5 entries"), std::string::npos) << intact_out;
    ASSERT_TRUE(cluster.execute("CREATE TABLE pristine AS SELECT * FROM audit", error)) << error;
    // user is a reserved word in PostgreSQL and unquoted would give the database role, not the
    // column, so it stands in double quotes.
    const std::vector<std::pair<std::string, std::string>> edits{
        {"an edit", "UPDATE audit SET role = 'admin' WHERE seq = 2"},
        {"a deletion", "DELETE FROM audit WHERE seq = 3"},
        {"an insertion",
         "INSERT INTO audit SELECT station, 99, at, \"user\", role, address, action, "
         "detail, hash FROM audit WHERE seq = 4"},
    };
    for (const auto& [what, statement] : edits) {
        // The table is emptied and filled from pristine ahead of each edit, as the file copy does
        // for SQLite, so that each edit has to be found by itself.
        ASSERT_TRUE(cluster.execute(
            "DELETE FROM audit; INSERT INTO audit SELECT * FROM pristine; " + statement, error))
            << what << ": " << error;
        const auto [status, out] = verify();
        EXPECT_EQ(status, 1) << what << ": " << out;
    }
}
