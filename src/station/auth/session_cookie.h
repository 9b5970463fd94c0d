// The session cookie and the CSRF check: the cookie is HttpOnly (the page's scripts never see
// it), SameSite=Strict (another site's page never sends it) and, under TLS, Secure; a change also
// carries the session's CSRF token in X-CSRF-Token, which only the station's own page can read.
#pragma once
#include <string>
#include <string_view>

#include "sessions.h"

// The Set-Cookie value for a session, and the one that ends it in the browser; `tls` adds Secure.
inline constexpr std::string_view session_cookie_name = "flashlink_session";
std::string session_cookie(const std::string& id, bool tls);
std::string ended_session_cookie(bool tls);

// The session id a Cookie header carries ("" for none).
std::string session_id_of(std::string_view cookie_header);

// Whether a change's X-CSRF-Token value is the session's (compared in constant time).
bool csrf_accepted(const station_session& session, std::string_view header_value);
