// Sessions of people signed in through the page: made at sign-in, found by the session cookie,
// ended on sign-out, after 30 minutes without a request, and 12 hours after the sign-in whatever
// happens. Every sign-in, made or refused, gives the audit trail's event for it.
#pragma once
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "audit.h"
#include "auth_clock.h"
#include "roles.h"
#include "sign_in_lockout.h"
#include "users.h"

inline constexpr auto session_idle_limit = std::chrono::minutes(30);
inline constexpr auto session_age_limit = std::chrono::hours(12);

// The refusals of a sign-in: one for a wrong name and a wrong password alike, so that a refusal
// says nothing of which names exist; and the lock-out's.
inline constexpr std::string_view sign_in_refused = "the name or the password is wrong";
inline constexpr std::string_view sign_in_locked_out =
    "too many failed sign-ins of this name: try again in a minute";

struct station_session {
    std::string id;    // the cookie's value: 32 random bytes, hex
    std::string csrf;  // the X-CSRF-Token a change must carry: 32 random bytes, hex
    std::string user;
    role given = role::operator_role;
    std::string hash;  // the person's password hash the sign-in was checked against
    auth_time started{};
    auth_time last_used{};
};

struct sign_in_result {
    std::optional<station_session> session;  // none: refused
    std::string refusal;                     // sign_in_refused or sign_in_locked_out
    audit_event event;  // action "sign_in", the name given as the user; never the password
};

// Safe to call from several threads.
class session_table {
public:
    session_table(const user_directory& users, auth_clock clock);

    // Checks the name and the password. An unknown name is checked against a hash of no one's
    // password, so that it takes the time a known one does.
    sign_in_result sign_in(const std::string& name, const std::string& password,
                           const std::string& address);
    // The session of a cookie's value, if it is still open (its idle time starts again), with
    // the role the users file gives its person now; a person no longer in the file, or whose
    // password was changed there since the sign-in, has no session.
    std::optional<station_session> find(const std::string& id);
    // Whether the session is still open, as find() would find it, without starting its idle
    // time again: for what a session opened and may keep only while it lasts (an event stream).
    bool is_open(const std::string& id);
    // Ends the session (sign-out); false when there was none.
    bool end(const std::string& id);
    std::size_t open_sessions();

private:
    bool expired(const station_session& session, auth_time now) const;
    static bool still_signed_in(const std::optional<station_user>& person,
                                const station_session& session);

    const user_directory& users_;
    const auth_clock clock_;
    const std::string absent_hash_;
    std::mutex mutex_;
    sign_in_lockout lockout_;
    std::map<std::string, station_session> sessions_;
};
