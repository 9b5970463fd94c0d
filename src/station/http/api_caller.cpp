/*
 * Finds out who sent a request and answers the routes for signing in, signing out and reading the
 * audit trail. caller_of turns the headers into an api_caller, which the session routes answer
 * from and change_event copies into an audit entry. Entries go to the writer held in the context,
 * while the trail itself is read directly under the audit mutex. Sessions, users, tokens and the
 * audit parts may each be absent, so the functions test for them before use.
 */
#include "api_caller.h"

#include <charconv>
#include <iostream>

#include "http_api.h"

namespace {
using nlohmann::json;

// dump throws on invalid UTF-8 by default; the replace handler puts a replacement character there
// instead, so text taken from a request can't break the answer.
void reply(http_response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

json session_json(const station_session& session) {
    return {{"user", session.user}, {"role", role_name(session.given)}, {"csrf", session.csrf}};
}

// Does nothing when the station has no audit writer, so callers need not check for one first.
void append_entry(api_context& context, const audit_event& event) {
    if (context.audit == nullptr || context.audit->writer == nullptr) return;
    context.audit->writer->submit(event);
}
}  // namespace

bool access_required(const api_context& context) {
    return context.users != nullptr || !context.access.tokens.empty();
}

api_caller caller_of(api_context& context, const http_request& req) {
    api_caller caller;
    // An Authorization header settles the matter alone: if its token is unknown the caller stays
    // unknown, even when the request also brings a valid session cookie.
    if (const std::string authorization = req.header("Authorization"); !authorization.empty()) {
        if (const auto token = token_for(context.access.tokens, authorization)) {
            caller.known = true;
            caller.user = token->name;
            caller.given = token->given;
        }
        return caller;
    }
    if (context.sessions == nullptr) return caller;
    const std::string id = session_id_of(req.header("Cookie"));
    if (id.empty()) return caller;
    if (auto session = context.sessions->find(id)) {
        caller.known = true;
        caller.user = session->user;
        caller.given = session->given;
        // Moved last, since the user and role above are still read from it.
        caller.session = std::move(session);
    }
    return caller;
}

void refuse_unknown_caller(const api_context& context, http_response& res) {
    // The Bearer challenge is sent only where tokens exist; with both users and tokens, the answer
    // carries the challenge and also says that signing in is possible.
    if (!context.access.tokens.empty()) res.set_header("WWW-Authenticate", "Bearer");
    if (context.users != nullptr)
        return reply(res, 401, {{"error", "sign-in required"}, {"sign_in", true}});
    reply(res, 401, {{"error", "a valid bearer token is needed"}, {"sign_in", false}});
}

audit_event change_event(const api_caller& caller, const http_request& req, std::string_view action,
                         const json& detail) {
    audit_event event;
    event.user = caller.user;
    // A caller without a role, as where no one is asked to sign in, is entered with an empty role.
    event.role = caller.given ? std::string(role_name(*caller.given)) : "";
    event.address = req.peer;
    event.action = action;
    event.detail = detail;
    return event;
}

void audit_change(api_context& context, const api_caller& caller, const http_request& req,
                  std::string_view action, const json& detail) {
    append_entry(context, change_event(caller, req, action, detail));
}

void answer_sign_in(api_context& context, const http_request& req, http_response& res) {
    if (context.sessions == nullptr)
        return reply(res, 404, {{"error", "this station takes no sign-in (no --users)"}});
    // With exceptions turned off, malformed JSON gives a discarded value, which is no object, so
    // it ends in the same 400 as a body of the wrong shape.
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("user") || !body["user"].is_string() ||
        !body.contains("password") || !body["password"].is_string())
        return reply(res, 400, {{"error", "the body is {\"user\": NAME, \"password\": PASSWORD}"}});
    // Checked before sign_in, so an overlong name costs no password hashing and makes no audit
    // entry.
    if (body["user"].get_ref<const std::string&>().size() > max_user_name_bytes)
        return reply(
            res, 400,
            {{"error", "the name is at most " + std::to_string(max_user_name_bytes) + " bytes"}});
    // Argon2id takes a tenth of a second: this runs on a worker, never on the loop.
    sign_in_result result = context.sessions->sign_in(
        body["user"].get<std::string>(), body["password"].get<std::string>(), req.peer);
    // Submitted before the result is looked at, so a refused sign-in leaves its entry as well as a
    // successful one.
    append_entry(context, result.event);
    if (!result.session)
        return reply(res, result.refusal == sign_in_locked_out ? 429 : 401,
                     {{"error", result.refusal}});
    // The session id travels only in the cookie; the JSON body gives the user, the role and the
    // CSRF token that later changes must send back.
    res.set_header("Set-Cookie", session_cookie(result.session->id, context.tls));
    res.set_header("Cache-Control", "no-store");
    reply(res, 200, session_json(*result.session));
}

void answer_session(api_context& context, const http_request& req, http_response& res) {
    res.set_header("Cache-Control", "no-store");
    const api_caller caller = caller_of(context, req);
    if (caller.session) return reply(res, 200, session_json(*caller.session));
    // A token's caller has no session and so no CSRF token: csrf is null. The role can be
    // dereferenced because caller_of sets it whenever it sets known.
    if (caller.known)
        return reply(
            res, 200,
            {{"user", caller.user}, {"role", role_name(*caller.given)}, {"csrf", nullptr}});
    // Reached only when the station asks no one to sign in.
    reply(res, 200, nullptr);
}

void answer_sign_out(api_context& context, const http_request& req, http_response& res) {
    const api_caller caller = caller_of(context, req);
    // The caller holds its own copy of the session, so its id and user remain usable for the audit
    // entry after the session has ended.
    if (caller.session && context.sessions != nullptr) context.sessions->end(caller.session->id);
    // Sent even when no session was found, so a browser holding a stale cookie drops it;
    // signed_out is then false and no entry is made.
    res.set_header("Set-Cookie", ended_session_cookie(context.tls));
    if (caller.session) audit_change(context, caller, req, "sign_out", json::object());
    reply(res, 200, {{"signed_out", caller.session.has_value()}});
}

void answer_audit(api_context& context, const http_request& req, http_response& res) {
    const auto limit = req.count_param("limit", 50, 1, max_audit_limit);
    // Half of SIZE_MAX as the upper bound leaves room to add a limit to the offset without
    // overflow.
    const auto offset = req.count_param("offset", 0, 0, SIZE_MAX / 2);
    if (!limit || !offset)
        return reply(res, 400,
                     {{"error", "limit must be 1 to " + std::to_string(max_audit_limit) +
                                    " and offset a count of entries"}});
    if (context.audit == nullptr || context.audit->trail == nullptr)
        return reply(res, 503, {{"error", "the record holds no audit trail"}});
    std::vector<audit_entry> entries;
    std::string error;
    {
        // The lock covers only the read into `entries`; the JSON is built from that local list
        // after it is released, so a long answer doesn't hold up others waiting for the trail.
        const std::lock_guard lock(context.audit->mutex);
        if (!context.audit->trail->list({*limit, *offset}, entries, error))
            return reply(res, 503, {{"error", "cannot read the audit trail: " + error}});
    }
    res.set_content(audit_json(entries), "application/json");
}
