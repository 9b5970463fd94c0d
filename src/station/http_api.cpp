/*
 * Wires an httplib server to the station's units, run record, firmware store and event hub, all
 * reached through one api_context. A request first meets a gate that checks the token, then the
 * method against a table, then the site for methods other than GET and HEAD. The handlers check
 * their input before they act, and answer through shared JSON helpers unless the content is CSV, a
 * trace or an event stream. A last hook gives a JSON body to errors that have none. Handlers keep
 * a reference to the context, so it must outlive the server.
 */
#include "http_api.h"

#include "page.h"

#include <array>
#include <charconv>
#include <fstream>
#include <sstream>

namespace {
using nlohmann::json;

std::string dumped(const json& value) {
    // Everything a unit or a request brings is data: invalid UTF-8 is replaced, never thrown over.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(dumped(body), "application/json");
}

// The body it sets also marks the answer as written: the error handler in install_api leaves a
// response alone once its body is not empty.
void refuse(httplib::Response& res, int status, const std::string& error) {
    reply(res, status, {{"error", error}});
}

// The API's paths and the methods each takes: another method on them is answered 405, so a GET
// never changes anything.
struct route_methods {
    // The trailing slash decides how route_of compares, so adding or dropping it changes which
    // requests match.
    std::string_view path;  // exact, or a prefix when it ends in '/'
    // Separated by exactly ", ", which method_allowed splits on; the same text is sent as the
    // Allow header.
    std::string_view methods;
};
constexpr std::array<route_methods, 9> api_routes{{
    {"/api/units", "GET"},
    {"/api/runs", "GET"},
    {"/api/runs.csv", "GET"},
    {"/api/runs/", "GET"},
    {"/api/firmware", "GET, POST"},
    {"/api/program", "POST"},
    {"/api/auto", "POST"},
    {"/api/status", "GET"},
    {"/api/events", "GET"},
}};

// "/api/runs/ID/trace" is not equal to "/api/runs" but starts with "/api/runs/", so it takes that
// entry. Null means the path is not in the table; the gate then lets it through to routing, which
// answers 404 if no route matches.
const route_methods* route_of(const std::string& path) {
    for (const route_methods& route : api_routes) {
        if (route.path.ends_with('/') ? path.starts_with(route.path) : path == route.path)
            return &route;
    }
    return nullptr;
}

// Compares whole names, not substrings. With "GET, POST" the first pass sees "GET" and drops 5
// characters; the next finds no separator, sees "POST" and drops the 4 that are left, which ends
// the loop.
bool method_allowed(const route_methods& route, const std::string& method) {
    std::string_view methods = route.methods;
    while (!methods.empty()) {
        const std::size_t end = std::min(methods.find(", "), methods.size());
        if (methods.substr(0, end) == method) return true;
        methods.remove_prefix(std::min(end + 2, methods.size()));
    }
    // HEAD is allowed wherever GET is. The recursion goes one level deep, as the inner call asks
    // for GET.
    return method == "HEAD" && method_allowed(route, "GET");
}

// An absent parameter gives the fallback, and a bad one gives none, so the caller can tell them
// apart.
std::optional<std::size_t> count_parameter(const httplib::Request& req, const char* name,
                                           std::size_t fallback, std::size_t low,
                                           std::size_t high) {
    if (!req.has_param(name)) return fallback;
    const std::string text = req.get_param_value(name);
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes no sign or leading space for an unsigned type and stops at the first other
    // character. So "-1" and "" are errors, "50x" fails because the end is not reached, and a
    // number too large for size_t is reported as out of range.
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

// The rows a /api/runs request asks for; none (and the refusal sent) for a bad parameter.
std::optional<std::vector<run_row>> asked_runs(api_context& context, const httplib::Request& req,
                                               httplib::Response& res) {
    run_query query;
    // Both run routes come through here, so the CSV also holds at most 50 rows unless the request
    // gives a limit. A limit of 0 is refused.
    const auto limit = count_parameter(req, "limit", 50, 1, max_run_limit);
    // Half of SIZE_MAX keeps the offset within a signed integer of the same width.
    const auto offset = count_parameter(req, "offset", 0, 0, SIZE_MAX / 2);
    if (!limit || !offset) {
        refuse(
            res, 400,
            "limit must be 1 to " + std::to_string(max_run_limit) + " and offset a count of rows");
        return std::nullopt;
    }
    query.limit = *limit;
    query.offset = *offset;
    if (req.has_param("serial")) query.serial = req.get_param_value("serial");
    if (req.has_param("result")) query.result = req.get_param_value("result");
    return context.record->runs(query);
}

// Subscribes before it reads the unit table: the other way round, a change between the two steps
// could miss both the first message and the stream.
void serve_events(api_context& context, httplib::Response& res) {
    std::shared_ptr<event_hub::subscriber> subscriber = context.events->subscribe();
    res.set_header("Cache-Control", "no-store");
    // What there is now comes first, so a page needs no second request to start.
    context.events->publish_to(subscriber, "units", context.unit_table->units_json());
    res.set_chunked_content_provider(
        "text/event-stream",
        [&context, subscriber](std::size_t, httplib::DataSink& sink) {
            const std::optional<std::string> messages =
                context.events->take(subscriber, std::chrono::seconds(1));
            // No value means that the stream is over. It ends through done() and true, because
            // httplib takes false as a failed transfer.
            if (!messages) {
                sink.done();
                return true;
            }
            // An empty comment now and then finds a connection that went away.
            const std::string text = messages->empty() ? ":\n\n" : *messages;
            // A failed write returns false, which makes httplib drop the connection and run the
            // release callback below, where the subscriber is given back.
            return sink.write(text.data(), text.size());
        },
        [&context, subscriber](bool) { context.events->unsubscribe(subscriber); });
}
}  // namespace

void install_api(httplib::Server& server, api_context& context) {
    server.set_pre_routing_handler([&context](const httplib::Request& req, httplib::Response& res) {
        // The page's own files hold no data of the station: the browser loads them before it
        // can ask the person for the token.
        if ((req.method == "GET" || req.method == "HEAD") && find_page_file(req.path) != nullptr)
            return httplib::Server::HandlerResponse::Unhandled;
        // Comes before the route lookup, so a caller without a token gets 401 for unknown paths
        // too and can't learn which ones exist.
        if (!token_accepted(context.access, req.get_header_value("Authorization"))) {
            res.set_header("WWW-Authenticate", "Bearer");
            refuse(res, 401, "a valid bearer token is needed");
            return httplib::Server::HandlerResponse::Handled;
        }
        const route_methods* route = route_of(req.path);
        if (route != nullptr && !method_allowed(*route, req.method)) {
            res.set_header("Allow", std::string(route->methods));
            refuse(res, 405, req.method + " is not taken here; use " + std::string(route->methods));
            return httplib::Server::HandlerResponse::Handled;
        }
        // GET and HEAD skip this check because they change nothing. Whether Origin is present is
        // passed separately, since get_header_value gives "" both for a missing header and for an
        // empty one.
        if (req.method != "GET" && req.method != "HEAD" &&
            !same_site(context.access, req.get_header_value("Host"), req.get_header_value("Origin"),
                       req.has_header("Origin"))) {
            refuse(res, 403, "the request names another site (Host or Origin)");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Refusals that no route wrote (an unknown path, a body too large) still say why, in JSON.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            // A refusal written by the gate or a route already has a body and keeps its own
            // message.
            if (res.body.empty())
                refuse(res, res.status, res.status == 413 ? "the body is too large" : "not found");
            return httplib::Server::HandlerResponse::Handled;
        }));

    server.Get("/api/units", [&context](const httplib::Request&, httplib::Response& res) {
        reply(res, 200, context.unit_table->units_json());
    });

    server.Get("/api/runs", [&context](const httplib::Request& req, httplib::Response& res) {
        // When asked_runs returns none it has already written the 400, so there is nothing left to
        // do here.
        if (const auto rows = asked_runs(context, req, res))
            res.set_content(runs_json(*rows), "application/json");
    });

    server.Get("/api/runs.csv", [&context](const httplib::Request& req, httplib::Response& res) {
        if (const auto rows = asked_runs(context, req, res))
            res.set_content(runs_csv(*rows), "text/csv; charset=utf-8");
    });

    server.Get(R"(/api/runs/([^/]*)/trace)", [&context](const httplib::Request& req,
                                                        httplib::Response& res) {
        const std::string id = req.matches[1];
        // Must stay ahead of the lines below: the id becomes part of a file path and goes
        // unescaped into a quoted header value.
        if (!is_run_id(id)) return refuse(res, 400, "not a run id");
        const std::optional<run_row> row = context.record->run(id);
        if (!row || !row->trace_kept) return refuse(res, 404, "no trace is kept for that run");
        std::ifstream in(context.traces / (id + ".trace"), std::ios::binary);
        // The row can say that a trace is kept while its file can't be opened; the caller gets the
        // same 404.
        if (!in) return refuse(res, 404, "no trace is kept for that run");
        std::stringstream bytes;
        bytes << in.rdbuf();
        res.set_header("Content-Disposition", "attachment; filename=\"" + id + ".trace\"");
        res.set_content(bytes.str(), "text/plain; charset=utf-8");
    });

    server.Get("/api/firmware", [&context](const httplib::Request&, httplib::Response& res) {
        const std::optional<firmware_job> job = context.firmware->current();
        reply(res, 200, job ? firmware_json(*job) : json(nullptr));
    });

    server.Post("/api/firmware", [&context](const httplib::Request& req, httplib::Response& res) {
        // The default name is for a missing parameter only: "?name=" gives an empty name, which is
        // refused below.
        const std::string name =
            req.has_param("name") ? req.get_param_value("name") : std::string("firmware.hex");
        if (name.empty() || name.size() > 255)
            return refuse(res, 400, "the name must be 1 to 255 bytes");
        const firmware_check check = check_firmware(req.body, name);
        if (!check.job)
            return reply(res, req.body.size() > max_firmware_bytes ? 413 : 400,
                         {{"error", check.error}, {"reasons", check.reasons}});
        std::string error;
        // The event goes out only after the install succeeds, so listeners never hear of firmware
        // that was refused.
        if (!context.firmware->install(*check.job, req.body, error)) return refuse(res, 500, error);
        const json job = firmware_json(*check.job);
        context.events->publish("firmware", job);
        reply(res, 200, job);
    });

    server.Post("/api/program", [&context](const httplib::Request& req, httplib::Response& res) {
        // With exceptions off, bad JSON gives a discarded value, which is not an object and so
        // ends in the 400 below. An empty body counts as {}.
        const json body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
        if (!body.is_object())
            return refuse(res, 400, "the body is a JSON object: {\"ports\": [...]} or {}");
        // Stays unset when the body has no "ports", while "ports": [] passes an empty list, so
        // program() can tell the two apart.
        std::optional<std::vector<std::string>> ports;
        if (body.contains("ports")) {
            if (!body["ports"].is_array())
                return refuse(res, 400, "ports is an array of USB ports");
            ports.emplace();
            for (const json& port : body["ports"]) {
                if (!port.is_string()) return refuse(res, 400, "ports is an array of USB ports");
                ports->push_back(port.get<std::string>());
            }
        }
        // Checked after the body, so a malformed request gets 400 even when there is no firmware.
        if (!context.firmware->current()) return refuse(res, 409, "no firmware: upload one first");
        const program_result result = context.unit_table->program(ports);
        reply(res, 202, {{"started", result.started}, {"skipped", result.skipped}});
    });

    server.Post("/api/auto", [&context](const httplib::Request& req, httplib::Response& res) {
        const json body = json::parse(req.body, nullptr, false);
        // The order matters: reading a missing key of a const json object is undefined, so
        // contains() must come before the lookup. An empty body is refused here, and so is {"on":
        // 1}.
        if (!body.is_object() || !body.contains("on") || !body["on"].is_boolean())
            return refuse(res, 400, "the body is {\"on\": true} or {\"on\": false}");
        context.unit_table->set_auto(body["on"].get<bool>());
        reply(res, 200, {{"auto", context.unit_table->auto_mode()}});
    });

    server.Get("/api/status", [&context](const httplib::Request&, httplib::Response& res) {
        // The totals, the session and the day come from separate calls to the record, so a run
        // stored in between can show in a later figure and not in an earlier one.
        const run_counts counts = context.record->counts(context.station, "");
        // The runs of this session and of the day so far, each with the time it counts from.
        const auto counted_since = [&context](const std::string& since) {
            const run_counts some = context.record->counts(context.station, since);
            return json{{"passed", some.passed},
                        {"failed", some.failed},
                        {"since", since},
                        {"first", some.first.empty() ? json(nullptr) : json(some.first)}};
        };
        const std::optional<firmware_job> job = context.firmware->current();
        reply(res, 200,
              {{"station", context.station},
               {"auto", context.unit_table->auto_mode()},
               {"database", context.record->kind()},
               {"spool", context.record->waiting()},
               {"unwritten", context.record->unwritten()},
               {"passed", counts.passed},
               {"failed", counts.failed},
               {"session", counted_since(context.started_at)},
               {"day", counted_since(local_day_start_iso(std::time(nullptr)))},
               {"firmware", job ? json(job->sha256) : json(nullptr)},
               {"version", context.version}});
    });

    server.Get("/api/events", [&context](const httplib::Request&, httplib::Response& res) {
        serve_events(context, res);
    });

    serve_page(server);
}
