/*
 * Writes and reads the cookie that carries a session id, and checks the CSRF token that goes with
 * the session. Both Set-Cookie values take their attributes from one helper, so the ending cookie
 * has the same Path as the one it must replace.
 */
#include "session_cookie.h"

#include "secrets.h"

namespace {
std::string with_attributes(std::string cookie, bool tls) {
    cookie += "; HttpOnly; SameSite=Strict; Path=/";
    if (tls) cookie += "; Secure";
    return cookie;
}
}  // namespace

std::string session_cookie(const std::string& id, bool tls) {
    return with_attributes(std::string(session_cookie_name) + "=" + id, tls);
}

std::string ended_session_cookie(bool tls) {
    return with_attributes(std::string(session_cookie_name) + "=; Max-Age=0", tls);
}

std::string session_id_of(std::string_view cookie_header) {
    // "a=1; flashlink_session=ID; b=2": pairs separated by ';', spaces around them.
    for (std::size_t at = 0; at <= cookie_header.size();) {
        std::size_t end = cookie_header.find(';', at);
        if (end == std::string_view::npos) end = cookie_header.size();
        std::string_view pair = cookie_header.substr(at, end - at);
        while (!pair.empty() && pair.front() == ' ')
            pair.remove_prefix(1);
        while (!pair.empty() && pair.back() == ' ')
            pair.remove_suffix(1);
        const std::size_t equals = pair.find('=');
        // The whole name must match, and only the first '=' splits the pair, so a value may hold
        // more of them.
        if (equals != std::string_view::npos && pair.substr(0, equals) == session_cookie_name)
            return std::string(pair.substr(equals + 1));
        at = end + 1;
    }
    return "";
}

bool csrf_accepted(const station_session& session, std::string_view header_value) {
    // Two empty strings count as equal in same_secret, so a session without a token must be
    // refused first.
    return !session.csrf.empty() && same_secret(session.csrf, header_value);
}
