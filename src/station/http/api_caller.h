// Who is asking: a person by the session cookie, a machine by its bearer token, or no one where
// the station asks for neither (no --users and no --token-file). The routes of sign-in, and the
// audit trail's entry of each change, named after who made it.
#pragma once
#include <mutex>
#include <optional>
#include <string>

#include "audit_writer.h"
#include "auth.h"
#include "http_server.h"
#include "record.h"

struct api_context;

// The station's access to the trail: one writer at a time, as the record's connection is one.
// Changes hand their entries to the writer, which appends them in order off the request's way.
struct station_audit {
    audit_trail* trail = nullptr;  // none: the record holds no trail (said at start)
    std::mutex mutex;
    audit_writer* writer = nullptr;
};

struct api_caller {
    bool known = false;  // signed in, or a token's
    std::string user;    // "" for no one
    std::optional<role> given;
    std::optional<station_session> session;  // the caller's, when signed in
};

// True when the station asks who a request is from: --users or --token-file given.
bool access_required(const api_context& context);

// The caller of `req` by its Authorization token, else its session cookie.
api_caller caller_of(api_context& context, const http_request& req);

// The answer's "who needs to sign in" refusal: 401, naming whether a sign-in is possible.
void refuse_unknown_caller(const api_context& context, http_response& res);

// The entry of a change `caller` made by `req`.
audit_event change_event(const api_caller& caller, const http_request& req, std::string_view action,
                         const nlohmann::json& detail);

// Hands the change's entry to the trail's writer, which appends it in a transaction of its own
// (the change is made already); a trail that refuses it keeps it waiting, in order.
void audit_change(api_context& context, const api_caller& caller, const http_request& req,
                  std::string_view action, const nlohmann::json& detail);

// POST /api/session (sign in), GET /api/session, POST /api/session/end, GET /api/audit.
void answer_sign_in(api_context& context, const http_request& req, http_response& res);
void answer_session(api_context& context, const http_request& req, http_response& res);
void answer_sign_out(api_context& context, const http_request& req, http_response& res);
void answer_audit(api_context& context, const http_request& req, http_response& res);
