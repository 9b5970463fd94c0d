// Sign-in and sessions: one refusal for a wrong name and a wrong password, the lock-out of a name
// after five failures within a minute and its end, sessions ended by idleness and by age, the
// CSRF check and the cookie's attributes.
#include <cstdlib>
#include <string>
#include <vector>

#include "auth_fixture.h"
#include "session_cookie.h"
#include "sessions.h"

namespace {

using namespace std::chrono_literals;

// The users are ana, an operator, and ben, an engineer. Time moves only when a test adds to
// clock_.now, so limits of a minute, half an hour and twelve hours are met to the second without
// waiting.
class station_sessions : public auth_files {
protected:
    void SetUp() override {
        auth_files::SetUp();
        std::string error;
        ASSERT_TRUE(
            users_.load(file("users", "ana operator " + hash_of("ana's password") +
                                          "\nben engineer " + hash_of("ben's password") + "\n"),
                        error))
            << error;
    }

    // Members are made in this order and sessions_ is built from the other two, so it must stay
    // last. users_ is still empty then and filled in SetUp: the session table has to look people
    // up at each sign-in, not take them over when it is made.
    user_directory users_;
    manual_clock clock_;
    session_table sessions_{users_, clock_.function()};
};

TEST_F(station_sessions, the_right_password_signs_in_with_fresh_secrets) {
    const sign_in_result result = sessions_.sign_in("ben", "ben's password", "192.0.2.7");
    ASSERT_TRUE(result.session.has_value()) << result.refusal;
    EXPECT_EQ(result.refusal, "");
    EXPECT_EQ(result.session->user, "ben");
    EXPECT_EQ(result.session->given, role::engineer);
    EXPECT_EQ(result.session->id.size(), 64u);
    EXPECT_EQ(result.session->csrf.size(), 64u);
    EXPECT_NE(result.session->id, result.session->csrf);
    EXPECT_EQ(result.event.action, "sign_in");
    EXPECT_EQ(result.event.user, "ben");
    EXPECT_EQ(result.event.role, "engineer");
    EXPECT_EQ(result.event.address, "192.0.2.7");
    EXPECT_EQ(result.event.detail.dump(), R"({"outcome":"signed in"})");

    const auto found = sessions_.find(result.session->id);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->user, "ben");
    EXPECT_EQ(found->csrf, result.session->csrf);
    const sign_in_result again = sessions_.sign_in("ben", "ben's password", "192.0.2.7");
    ASSERT_TRUE(again.session.has_value());
    EXPECT_NE(again.session->id, result.session->id);
    EXPECT_NE(again.session->csrf, result.session->csrf);
    EXPECT_FALSE(sessions_.find("").has_value());
    // Only the id opens a session. The CSRF token confirms a change within one and must not work
    // in its place.
    EXPECT_FALSE(sessions_.find(result.session->csrf).has_value());
}

TEST_F(station_sessions, a_wrong_password_and_an_unknown_name_get_the_same_refusal) {
    struct refused_case {
        std::string what;
        std::string name;
        std::string password;
    };
    // Three rows are for ana, below the five failures that lock a name, and the clock stands still
    // here. With more rows for her, the later ones would meet the lock's refusal instead of the
    // one expected below.
    const std::vector<refused_case> table{
        {"a wrong password", "ana", "ben's password"},
        {"an empty password", "ana", ""},
        {"the password with its newline", "ana", "ana's password\n"},
        {"an unknown name", "zoe", "ana's password"},
        {"a name in other case", "Ana", "ana's password"},
        {"an empty name", "", ""},
    };
    for (const refused_case& refused : table) {
        const sign_in_result result = sessions_.sign_in(refused.name, refused.password, "::1");
        EXPECT_FALSE(result.session.has_value()) << refused.what;
        EXPECT_EQ(result.refusal, "the name or the password is wrong") << refused.what;
        EXPECT_EQ(result.event.user, refused.name) << refused.what;
        // The role stays empty even for ana, who has one, so the event does not tell a known name
        // from an unknown one.
        EXPECT_EQ(result.event.role, "") << refused.what;
        EXPECT_EQ(result.event.detail.dump(), R"({"outcome":"refused"})") << refused.what;
    }
    EXPECT_EQ(sessions_.open_sessions(), 0u);
}

// Counted from the start, failures come at 0, 10, 20 and 30 s, the good sign-in at 40 s, then
// failures at 40, 50, 60, 70 and 80 s. The lock therefore runs from 80 s to 140 s.
TEST_F(station_sessions, five_failures_within_a_minute_lock_the_name_for_a_minute) {
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(sessions_.sign_in("ana", "guess", "::1").refusal,
                  "the name or the password is wrong");
        clock_.now += 10s;
    }
    // Four failures: the right password still signs in, and the count starts again.
    ASSERT_TRUE(sessions_.sign_in("ana", "ana's password", "::1").session.has_value());
    // Were the earlier four still counted, the first failure of this round would be the fifth, and
    // the second would already get the lock's refusal. The failure that sets the lock still gets
    // the ordinary one.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(sessions_.sign_in("ana", "guess", "::1").refusal,
                  "the name or the password is wrong");
        // The clock moves after the fifth failure too, so 10 s of the lock are gone when the loop
        // ends; the 49 s and the 1 s below make up the full 60.
        clock_.now += 10s;
    }
    // The fifth came 40 s after the first: locked, the right password included.
    const sign_in_result locked = sessions_.sign_in("ana", "ana's password", "::1");
    EXPECT_FALSE(locked.session.has_value());
    EXPECT_EQ(locked.refusal, "too many failed sign-ins of this name: try again in a minute");
    EXPECT_EQ(locked.event.detail.dump(), R"({"outcome":"locked out"})");
    // Another name is not locked.
    EXPECT_TRUE(sessions_.sign_in("ben", "ben's password", "::1").session.has_value());
    // The lock ends a minute after the fifth failure.
    clock_.now += 49s;
    EXPECT_EQ(sessions_.sign_in("ana", "ana's password", "::1").refusal,
              "too many failed sign-ins of this name: try again in a minute");
    // At 139 s the name was still locked, at 140 s it is free. The two attempts refused in between
    // did not prolong the lock.
    clock_.now += 1s;
    EXPECT_TRUE(sessions_.sign_in("ana", "ana's password", "::1").session.has_value());
}

// When zoe's fifth failure comes, at 60 s, the first is exactly a minute old and no longer counts,
// so four stand. If it still counted, the sixth try, at 75 s, would be refused as locked.
TEST_F(station_sessions, failures_spread_over_more_than_a_minute_do_not_lock) {
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(sessions_.sign_in("zoe", "guess", "::1").refusal,
                  "the name or the password is wrong");
        clock_.now += 15s;
    }
    for (int i = 0; i < 4; ++i) {
        sessions_.sign_in("ana", "guess", "::1");
        clock_.now += 16s;
    }
    // The first of these four is 64 s old: three count, and a fifth failure would not lock.
    sessions_.sign_in("ana", "guess", "::1");
    // The failures in the window are 48, 32, 16 and 0 s old: four, one short of the lock.
    EXPECT_TRUE(sessions_.sign_in("ana", "ana's password", "::1").session.has_value());
    // An unknown name is locked as a known one is: the refusal says nothing of which exist.
    for (int i = 0; i < 5; ++i)
        sessions_.sign_in("yan", "guess", "::1");
    // This sixth attempt meets the lock, so failures have to be counted for names the user
    // directory does not hold.
    EXPECT_EQ(sessions_.sign_in("yan", "guess", "::1").refusal,
              "too many failed sign-ins of this name: try again in a minute");
}

TEST_F(station_sessions, a_session_ends_after_30_idle_minutes_and_after_12_hours) {
    const auto first = sessions_.sign_in("ana", "ana's password", "::1").session;
    ASSERT_TRUE(first.has_value());
    clock_.now += 29min + 59s;
    ASSERT_TRUE(sessions_.find(first->id).has_value());
    // Each request starts the idle time again.
    clock_.now += 29min + 59s;
    ASSERT_TRUE(sessions_.find(first->id).has_value());
    // Exactly 30 idle minutes end the session; the 29 min 59 s tried twice above do not.
    clock_.now += 30min;
    EXPECT_FALSE(sessions_.find(first->id).has_value());
    EXPECT_EQ(sessions_.open_sessions(), 0u);

    const auto busy = sessions_.sign_in("ana", "ana's password", "::1").session;
    ASSERT_TRUE(busy.has_value());
    // The 47 steps of 15 min reach 11 h 45 min, each well within the idle limit. The step after
    // the loop reaches 12 h sharp, where age alone ends the session.
    for (int i = 0; i < 12 * 4 - 1; ++i) {
        clock_.now += 15min;
        ASSERT_TRUE(sessions_.find(busy->id).has_value()) << "after " << (i + 1) * 15 << " min";
    }
    clock_.now += 15min;
    EXPECT_FALSE(sessions_.find(busy->id).has_value());
}

TEST_F(station_sessions, sign_out_ends_the_session_and_a_removed_person_has_none) {
    const auto ana = sessions_.sign_in("ana", "ana's password", "::1").session;
    const auto ben = sessions_.sign_in("ben", "ben's password", "::1").session;
    ASSERT_TRUE(ana && ben);
    EXPECT_TRUE(sessions_.end(ana->id));
    EXPECT_FALSE(sessions_.end(ana->id));
    EXPECT_FALSE(sessions_.find(ana->id).has_value());
    ASSERT_TRUE(sessions_.find(ben->id).has_value());
    // A reload that takes ben's engineer role away, then ben himself.
    file("users", "ben operator " + hash_of("ben's password") + "\n");
    std::string error;
    ASSERT_TRUE(users_.reload(error)) << error;
    // The role comes from the directory as it stands at the request, not from the sign-in, so a
    // demotion takes hold in sessions already open.
    EXPECT_EQ(sessions_.find(ben->id)->given, role::operator_role);
    file("users", "ana operator " + hash_of("ana's password") + "\n");
    ASSERT_TRUE(users_.reload(error)) << error;
    EXPECT_FALSE(sessions_.find(ben->id).has_value());
}

// A password changed in the file is taken as one that may have leaked: the sessions signed in
// with the old one end at the reload; a reload that keeps it keeps them.
TEST_F(station_sessions, a_password_changed_in_the_file_ends_the_sessions_made_with_the_old_one) {
    const auto ana = sessions_.sign_in("ana", "ana's password", "::1").session;
    const auto ben = sessions_.sign_in("ben", "ben's password", "::1").session;
    ASSERT_TRUE(ana && ben);
    file("users", "ana operator " + hash_of("ana's new password") + "\nben engineer " +
                      hash_of("ben's password") + "\n");
    std::string error;
    ASSERT_TRUE(users_.reload(error)) << error;
    // is_open is asked before find, so its answer cannot lean on find having dropped the session.
    EXPECT_FALSE(sessions_.is_open(ana->id));
    EXPECT_FALSE(sessions_.find(ana->id).has_value());
    EXPECT_TRUE(sessions_.is_open(ben->id));
    EXPECT_TRUE(sessions_.find(ben->id).has_value());
    EXPECT_FALSE(sessions_.sign_in("ana", "ana's password", "::1").session.has_value());
    const auto again = sessions_.sign_in("ana", "ana's new password", "::1").session;
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(sessions_.find(again->id).has_value());
}

TEST_F(station_sessions, a_change_needs_the_sessions_own_csrf_token) {
    const auto ana = sessions_.sign_in("ana", "ana's password", "::1").session;
    const auto ben = sessions_.sign_in("ben", "ben's password", "::1").session;
    ASSERT_TRUE(ana && ben);
    EXPECT_TRUE(csrf_accepted(*ana, ana->csrf));
    EXPECT_FALSE(csrf_accepted(*ana, ben->csrf));
    EXPECT_FALSE(csrf_accepted(*ana, ""));
    EXPECT_FALSE(csrf_accepted(*ana, ana->id));
    // One character less and one more both fail: the whole length has to match, a common beginning
    // is not enough.
    EXPECT_FALSE(csrf_accepted(*ana, ana->csrf.substr(0, 63)));
    EXPECT_FALSE(csrf_accepted(*ana, ana->csrf + "0"));
    // A plain comparison would find "" equal to "". A session without a token must accept no
    // change at all.
    station_session without = *ana;
    without.csrf.clear();
    EXPECT_FALSE(csrf_accepted(without, ""));
}

TEST(station_session_cookie, carries_its_attributes_and_secure_under_tls) {
    EXPECT_EQ(session_cookie("abc123", false),
              "flashlink_session=abc123; HttpOnly; SameSite=Strict; Path=/");
    EXPECT_EQ(session_cookie("abc123", true),
              "flashlink_session=abc123; HttpOnly; SameSite=Strict; Path=/; Secure");
    // Max-Age=0 makes the browser drop the cookie. Name and Path have to equal those set at
    // sign-in, or the browser would keep the old cookie.
    EXPECT_EQ(ended_session_cookie(false),
              "flashlink_session=; Max-Age=0; HttpOnly; SameSite=Strict; Path=/");
    EXPECT_EQ(ended_session_cookie(true),
              "flashlink_session=; Max-Age=0; HttpOnly; SameSite=Strict; Path=/; Secure");
}

TEST(station_session_cookie, the_session_id_is_found_among_other_cookies) {
    struct cookie_case {
        std::string header;
        std::string id;
    };
    // The name has to match in full at the start of a cookie, with or without a space after the
    // semicolon; a search for the bare text would wrongly accept the xflashlink_session and theme=
    // rows. An absent and an empty cookie both give "", for which find returns no session.
    const std::vector<cookie_case> table{
        {"flashlink_session=abc", "abc"},
        {"theme=dark; flashlink_session=abc; lang=de", "abc"},
        {"theme=dark;flashlink_session=abc", "abc"},
        {"xflashlink_session=abc", ""},
        {"flashlink_sessions=abc", ""},
        {"flashlink_session=", ""},
        {"", ""},
        {"theme=flashlink_session=abc", ""},
    };
    for (const cookie_case& cookie : table)
        EXPECT_EQ(session_id_of(cookie.header), cookie.id) << cookie.header;
}

using station_clock = auth_files;

TEST_F(station_clock, moves_as_the_shift_file_says) {
    const std::string path = file("shift", "0\n");
    // The variable is looked at when a clock is made, not when it is read: shifted is made while
    // it is set, plain after it is gone, and shifted keeps its file afterwards.
    ASSERT_EQ(setenv(clock_shift_variable, path.c_str(), 1), 0);
    const auth_clock shifted = station_auth_clock();
    ASSERT_EQ(unsetenv(clock_shift_variable), 0);
    const auth_clock plain = station_auth_clock();
    EXPECT_LT(shifted() - plain(), 10min);
    // The file is read again at each call, so the rewrite moves a clock made before it. Its number
    // is in seconds: 3600 gives the hour checked below.
    file("shift", "3600\n");
    EXPECT_GE(shifted() - plain(), 1h);
    EXPECT_LT(shifted() - plain(), 1h + 10min);
    // Text that is no number counts as no shift; the hour read before is not kept.
    file("shift", "not a number\n");
    EXPECT_LT(shifted() - plain(), 10min);
}

}  // namespace
