#include "sessions.h"

#include "password.h"
#include "secrets.h"

namespace {
// Session ids and CSRF tokens: 256 random bits each.
constexpr std::size_t secret_bytes = 32;
}  // namespace

session_table::session_table(const user_directory& users, auth_clock clock)
    : users_(users), clock_(std::move(clock)), absent_hash_(hash_password(random_hex(16))) {}

sign_in_result session_table::sign_in(const std::string& name, const std::string& password,
                                      const std::string& address) {
    sign_in_result result;
    result.event.user = name;
    result.event.address = address;
    result.event.action = "sign_in";
    const auto refuse = [&](std::string_view why, std::string_view outcome) {
        result.refusal = why;
        result.event.detail = {{"outcome", outcome}};
        return result;
    };
    {
        std::lock_guard lock(mutex_);
        if (lockout_.locked(name, clock_())) return refuse(sign_in_locked_out, "locked out");
    }
    // The hash is checked outside the lock: it takes a tenth of a second or so, and other
    // requests must not wait for it.
    const auto person = users_.find(name);
    const bool matches = password_matches(person ? person->hash : absent_hash_, password);
    std::lock_guard lock(mutex_);
    const auth_time now = clock_();
    // A name locked while this check ran stays locked.
    if (lockout_.locked(name, now)) return refuse(sign_in_locked_out, "locked out");
    if (!person || !matches) {
        lockout_.failed(name, now);
        return refuse(sign_in_refused, "refused");
    }
    lockout_.succeeded(name);
    station_session session{random_hex(secret_bytes),
                            random_hex(secret_bytes),
                            person->name,
                            person->given,
                            person->hash,
                            now,
                            now};
    sessions_[session.id] = session;
    result.event.role = role_name(person->given);
    result.event.detail = {{"outcome", "signed in"}};
    result.session = std::move(session);
    return result;
}

std::optional<station_session> session_table::find(const std::string& id) {
    const std::lock_guard lock(mutex_);
    const auth_time now = clock_();
    // Ended sessions go on any lookup, so the table holds only open ones.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        it = expired(it->second, now) ? sessions_.erase(it) : std::next(it);
    }
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) return std::nullopt;
    const auto person = users_.find(found->second.user);
    if (!still_signed_in(person, found->second)) {
        sessions_.erase(found);
        return std::nullopt;
    }
    found->second.given = person->given;
    found->second.last_used = now;
    return found->second;
}

bool session_table::is_open(const std::string& id) {
    const std::lock_guard lock(mutex_);
    const auto found = sessions_.find(id);
    return found != sessions_.end() && !expired(found->second, clock_()) &&
           still_signed_in(users_.find(found->second.user), found->second);
}

bool session_table::end(const std::string& id) {
    std::lock_guard lock(mutex_);
    return sessions_.erase(id) > 0;
}

std::size_t session_table::open_sessions() {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

bool session_table::still_signed_in(const std::optional<station_user>& person,
                                    const station_session& session) {
    // A password changed in the file (a reload) is one that may have leaked: the sessions made
    // with the old one end, as a person's removal ends them.
    return person && person->hash == session.hash;
}

bool session_table::expired(const station_session& session, auth_time now) const {
    return now - session.last_used >= session_idle_limit ||
           now - session.started >= session_age_limit;
}
