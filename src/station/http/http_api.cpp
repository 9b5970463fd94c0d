#include "http_api.h"

#include "console_protocol.h"
#include "interrupted_runs.h"
#include "label_route.h"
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

void reply(http_response& res, int status, const json& body) {
    res.status = status;
    res.set_content(dumped(body), "application/json");
}

void refuse(http_response& res, int status, const std::string& error) {
    reply(res, status, {{"error", error}});
}

// A method the path does not take: 405, with the methods it takes in Allow and in the words.
void refuse_method(http_response& res, const std::string& method, std::string_view methods) {
    res.set_header("Allow", std::string(methods));
    refuse(res, 405, method + " is not taken here; use " + std::string(methods));
}

// The rows a /api/runs request asks for; none (and the refusal sent) for a bad parameter.
std::optional<std::vector<run_row>> asked_runs(api_context& context, const http_request& req,
                                               http_response& res) {
    run_query query;
    const auto limit = req.count_param("limit", 50, 1, max_run_limit);
    const auto offset = req.count_param("offset", 0, 0, SIZE_MAX / 2);
    if (!limit || !offset) {
        refuse(
            res, 400,
            "limit must be 1 to " + std::to_string(max_run_limit) + " and offset a count of rows");
        return std::nullopt;
    }
    query.limit = *limit;
    query.offset = *offset;
    if (req.has_param("serial")) query.serial = req.param("serial");
    if (req.has_param("result")) query.result = req.param("result");
    if (req.has_param("order")) query.order = req.param("order");
    if (req.has_param("station")) query.station = req.param("station");
    return context.record->runs(query);
}

// An API body other than an upload is a small JSON object: more is refused before it is parsed.
constexpr std::size_t max_api_body_bytes = 64 * 1024;
// JSON nested deeper than this is refused before it is parsed: the parser's memory and stack
// grow with the depth.
constexpr std::size_t max_json_depth = 64;

// True when no array or object in `text` lies deeper than `limit`; brackets inside strings do
// not count. Malformed text is left to the parser.
bool json_depth_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// A request whose length is said twice, differently, or both by Content-Length and by
// Transfer-Encoding, is one a proxy in front may read as two: refused, and the connection ends.
checked framing_checked(const http_request& req) {
    const std::vector<std::string> lengths = req.header_values("Content-Length");
    for (const std::string& length : lengths)
        if (length != lengths.front())
            return failure{"the request gives two different Content-Length"};
    // "+13" is a length to the HTTP library and none to a proxy that reads only digits.
    if (!lengths.empty() && (lengths.front().empty() ||
                             lengths.front().find_first_not_of("0123456789") != std::string::npos))
        return failure{"the request's Content-Length is not a number of bytes"};
    if (!lengths.empty() && req.has_header("Transfer-Encoding"))
        return failure{"the request gives both Content-Length and Transfer-Encoding"};
    // Which of two Hosts names the site is for each reader to guess.
    if (req.header_values("Host").size() > 1) return failure{"the request gives Host twice"};
    return done;
}

// Sign-ins at once, waiting or checked: fewer than the workers, so that others always find one.
constexpr std::size_t max_sign_ins_at_once = 2;

// "/api/runs/ID/trace" and the like: the ID between the prefix and the suffix.
bool is_run_file_path(const std::string& path, std::string_view suffix, std::string& id) {
    constexpr std::string_view prefix = "/api/runs/";
    if (!path.starts_with(prefix) || !path.ends_with(suffix) ||
        path.size() < prefix.size() + suffix.size())
        return false;
    id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    return id.find('/') == std::string::npos;
}

const char* const other_site = "the request names another site (Host or Origin)";

void answer_status(api_context& context, http_response& res) {
    json status = json::parse(record_status_json(*context.record, context.station,
                                                 context.started_at, std::time(nullptr)));
    const std::optional<firmware_job> job = context.firmware->current();
    status.update({{"station", context.station},
                   {"auto", context.unit_table->auto_mode()},
                   {"firmware", job ? json(job->sha256) : json(nullptr)},
                   {"order", context.order_folder && context.order_folder->active()
                                 ? json(*context.order_folder->active())
                                 : json(nullptr)},
                   {"version", context.version},
                   {"audit_waiting", context.audit != nullptr && context.audit->writer != nullptr
                                         ? context.audit->writer->waiting()
                                         : 0}});
    json webhooks = nullptr;
    if (context.webhooks) {
        const outbox_waiting waiting = context.record->waiting_deliveries();
        webhooks = {{"waiting", waiting.count},
                    {"since", waiting.since.empty() ? json(nullptr) : json(waiting.since)}};
    }
    status["webhooks"] = webhooks;
    reply(res, 200, status);
}

// The run's session trace, or with `main_half` its main firmware's (a run under a work order).
void answer_trace(api_context& context, const std::string& id, bool main_half, http_response& res) {
    if (!is_run_id(id)) return refuse(res, 400, "not a run id");
    const std::optional<run_row> row = context.record->run(id);
    if (!row || !row->trace_kept) return refuse(res, 404, "no trace is kept for that run");
    const std::filesystem::path file =
        main_half ? main_trace_file(context.traces, id) : run_trace_file(context.traces, id);
    std::ifstream in(file, std::ios::binary);
    if (!in) return refuse(res, 404, "no trace is kept for that run");
    std::stringstream bytes;
    bytes << in.rdbuf();
    res.set_header("Content-Disposition",
                   "attachment; filename=\"" + file.filename().string() + "\"");
    res.set_content(bytes.str(), "text/plain; charset=utf-8");
}

void answer_upload(api_context& context, const http_request& req, http_response& res) {
    const std::string name = req.has_param("name") ? req.param("name") : "firmware.hex";
    if (name.empty() || name.size() > 255)
        return refuse(res, 400, "the name must be 1 to 255 bytes");
    const firmware_check check = check_firmware(req.body, name);
    if (!check.job)
        return reply(res, req.body.size() > max_firmware_bytes ? 413 : 400,
                     {{"error", check.error}, {"reasons", check.reasons}});
    if (const checked stored = context.firmware->install(*check.job, req.body); !stored)
        return refuse(res, 500, stored.reason());
    const json job = firmware_json(*check.job);
    audit_change(context, caller_of(context, req), req, action_name(api_action::upload_firmware),
                 {{"name", check.job->name}, {"sha256", check.job->sha256}});
    context.events->publish("firmware", job);
    reply(res, 200, job);
}

void answer_readback(api_context& context, const std::string& id, http_response& res) {
    if (!is_run_id(id)) return refuse(res, 400, "not a run id");
    const std::optional<run_row> row = context.record->run(id);
    if (!row || row->readback_sha256.empty())
        return refuse(res, 404, "no read-back file is kept for that run");
    std::ifstream in(context.order_folder->readback_path(id), std::ios::binary);
    if (!in) return refuse(res, 404, "no read-back file is kept for that run");
    std::stringstream bytes;
    bytes << in.rdbuf();
    res.set_header("Content-Disposition", "attachment; filename=\"" + id + ".bin\"");
    res.set_content(bytes.str(), "application/octet-stream");
}

void answer_data_upload(api_context& context, const http_request& req, http_response& res) {
    const std::string name = req.has_param("name") ? req.param("name") : "data.bin";
    if (name.empty() || name.size() > 255)
        return refuse(res, 400, "the name must be 1 to 255 bytes");
    if (req.body.empty()) return refuse(res, 400, "the data file is empty");
    if (req.body.size() > max_firmware_bytes) return refuse(res, 413, "the body is too large");
    std::string sha256;
    std::string error;
    if (!context.order_folder->store_data(req.body, sha256, error)) return refuse(res, 500, error);
    audit_change(context, caller_of(context, req), req, action_name(api_action::upload_data),
                 {{"name", name}, {"sha256", sha256}, {"size", req.body.size()}});
    reply(res, 200, {{"name", name}, {"sha256", sha256}, {"size", req.body.size()}});
}

// A change to an order and its entry, written in one transaction by the station's writer.
order_audit order_entry(api_context& context, const http_request& req, api_action action,
                        const json& detail) {
    return {context.audit != nullptr ? context.audit->writer : nullptr, context.station,
            change_event(caller_of(context, req), req, action_name(action), detail)};
}

// A change to an order not made: a number used already is the request's fault; an entry the
// trail can't take, the trail's; else the record's.
int order_refusal_status(order_write written) {
    switch (written) {
        case order_write::refused_number:
            return 400;
        case order_write::unaudited:
        case order_write::unreachable:
            return 503;
        default:
            return 500;
    }
}

void answer_new_order(api_context& context, const http_request& req, http_response& res) {
    const json body = json::parse(req.body, nullptr, false);
    constexpr const char* shape =
        "the body is {\"number\": TEXT, \"firmware\": SHA256, \"quantity\": N, "
        "\"expect_version\"?: TEXT, \"data\"?: SHA256, \"readback\"?: BOOL}";
    if (!body.is_object()) return refuse(res, 400, shape);
    const auto text_field = [&](const char* key, bool needed, std::string& out) {
        if (!body.contains(key) || body[key].is_null()) return !needed;
        if (!body[key].is_string()) return false;
        out = body[key].get<std::string>();
        return true;
    };
    work_order order;
    if (!text_field("number", true, order.number) ||
        !text_field("firmware", true, order.firmware) ||
        !text_field("expect_version", false, order.expect_version) ||
        !text_field("data", false, order.data))
        return refuse(res, 400, shape);
    if (order.number.empty() || order.number.size() > 255)
        return refuse(res, 400, "the order number must be 1 to 255 bytes");
    if (!body.contains("quantity") || !body["quantity"].is_number_integer() ||
        body["quantity"].get<std::int64_t>() < 1)
        return refuse(res, 400, "quantity must be a whole number of units, at least 1");
    order.quantity = body["quantity"].get<std::int64_t>();
    if (body.contains("readback")) {
        if (!body["readback"].is_boolean()) return refuse(res, 400, "readback is true or false");
        order.readback = body["readback"].get<bool>();
    }
    if (order.expect_version.size() > console_line::version_answer_bytes)
        return refuse(res, 400,
                      "expect_version is at most " +
                          std::to_string(console_line::version_answer_bytes) +
                          " bytes: what a unit answers to Red");
    if (!context.firmware->stored(order.firmware))
        return refuse(res, 400, "no firmware uploaded has the SHA-256 " + order.firmware);
    if (!order.data.empty() && !context.order_folder->has_data(order.data))
        return refuse(res, 400, "no data file uploaded has the SHA-256 " + order.data);
    const result<std::string> id = new_run_id();
    if (!id) return refuse(res, 500, id.reason());
    order.id = *id;
    std::string error;
    const order_write written =
        context.orders->create(order,
                               order_entry(context, req, api_action::create_work_order,
                                           {{"order", order.id},
                                            {"number", order.number},
                                            {"firmware", order.firmware},
                                            {"quantity", order.quantity},
                                            {"data", order.data},
                                            {"expect_version", order.expect_version},
                                            {"readback", order.readback}}),
                               error);
    if (written != order_write::done) return refuse(res, order_refusal_status(written), error);
    context.unit_table->order_changed(order);
    reply(res, 201, order_json(order));
}

// GET /api/orders/ID, POST /api/orders/ID/activate and /api/orders/ID/close.
void answer_order(api_context& context, const http_request& req, http_response& res) {
    std::string rest = req.path.substr(std::string_view("/api/orders/").size());
    std::string action;
    if (const auto slash = rest.find('/'); slash != std::string::npos) {
        action = rest.substr(slash + 1);
        rest.resize(slash);
    }
    const bool post = req.method == "POST";
    // An order is read, its activation and closing are POSTed: another method is the path's 405,
    // as on every other route.
    if (!action.empty() && action != "activate" && action != "close")
        return refuse(res, 404, "not found");
    if (post == action.empty()) return refuse_method(res, req.method, post ? "GET" : "POST");
    if (!is_run_id(rest)) return refuse(res, 404, "no such order");
    std::optional<work_order> order = context.orders->find(rest);
    if (!order) return refuse(res, 404, "no such order");
    if (!post) return reply(res, 200, order_json(*order));
    std::string error;
    order_files& folder = *context.order_folder;
    const std::optional<std::string> active = folder.active();
    // The active order's file is written inside the entry's transaction, and put back as it
    // was when the transaction does not commit.
    const auto set_active = [&folder](const std::optional<std::string>& id) {
        return [&folder, id](std::string& error) { return folder.set_active(id, error); };
    };
    const auto put_back = [&folder, active] {
        std::string ignored;
        folder.set_active(active, ignored);
    };
    const order_audit entry = order_entry(
        context, req,
        action == "activate" ? api_action::activate_work_order : api_action::close_work_order,
        {{"order", order->id}, {"number", order->number}});
    if (action == "activate") {
        if (order->closed) return refuse(res, 409, "the order " + order->number + " is closed");
        // An order made at another station sharing the record names files uploaded there: each
        // station runs from its own data folder, so without them here no unit could run.
        if (!context.firmware->stored(order->firmware))
            return refuse(res, 409,
                          "no firmware uploaded to this station has the SHA-256 " +
                              order->firmware + ": upload the order's firmware here first");
        if (!order->data.empty() && !folder.has_data(order->data))
            return refuse(res, 409,
                          "no data file uploaded to this station has the SHA-256 " + order->data +
                              ": upload the order's data file here first");
        const order_write written =
            context.orders->change(entry, {set_active(order->id), put_back}, error);
        if (written != order_write::done) return refuse(res, order_refusal_status(written), error);
    } else {
        const order_outside also = active == order->id
                                       ? order_outside{set_active(std::nullopt), put_back}
                                       : order_outside{};
        const order_write written = context.orders->close(order->id, entry, also, error);
        if (written != order_write::done) return refuse(res, order_refusal_status(written), error);
        order = context.orders->find(rest);
        if (!order) return refuse(res, 404, "no such order");
    }
    if (active != folder.active()) context.unit_table->order_switched();
    context.unit_table->order_changed(*order);
    reply(res, 200, order_json(*order));
}

void answer_program(api_context& context, const http_request& req, http_response& res) {
    const json body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (!body.is_object())
        return refuse(res, 400, "the body is a JSON object: {\"ports\": [...]} or {}");
    std::optional<std::vector<std::string>> ports;
    if (body.contains("ports")) {
        if (!body["ports"].is_array()) return refuse(res, 400, "ports is an array of USB ports");
        ports.emplace();
        for (const json& port : body["ports"]) {
            if (!port.is_string()) return refuse(res, 400, "ports is an array of USB ports");
            ports->push_back(port.get<std::string>());
        }
    }
    bool again = false;
    if (body.contains("again")) {
        if (!body["again"].is_boolean()) return refuse(res, 400, "again is true or false");
        again = body["again"].get<bool>();
    }
    if (!context.firmware->current() && !context.unit_table->active_order())
        return refuse(res, 409, "no firmware: upload one first");
    const api_caller caller = caller_of(context, req);
    const program_result result = context.unit_table->program(ports, again, caller.user);
    audit_change(context, caller, req, action_name(api_action::program),
                 {{"ports", ports ? json(*ports) : json(nullptr)},
                  {"again", again},
                  {"started", result.started},
                  {"skipped", result.skipped}});
    reply(res, 202, {{"started", result.started}, {"skipped", result.skipped}});
}

void answer_auto(api_context& context, const http_request& req, http_response& res) {
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("on") || !body["on"].is_boolean())
        return refuse(res, 400, "the body is {\"on\": true} or {\"on\": false}");
    const api_caller caller = caller_of(context, req);
    context.unit_table->set_auto(body["on"].get<bool>(), caller.user);
    audit_change(context, caller, req, action_name(api_action::auto_mode),
                 {{"on", body["on"].get<bool>()}});
    reply(res, 200, {{"auto", context.unit_table->auto_mode()}});
}

void answer_events(api_context& context, const http_request& req, http_response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Type", "text/event-stream");
    if (req.method == "HEAD") return;
    res.stream = context.events->subscribe();
    // Opened with a session, the stream ends with it (signed out, idle, past its age): the
    // units and runs it carries are for someone signed in. A token's stream lasts.
    if (const api_caller caller = caller_of(context, req); caller.session && context.sessions) {
        res.still_allowed = [sessions = context.sessions, id = caller.session->id] {
            return sessions->is_open(id);
        };
    }
    // What there is now comes first, so a page needs no second request to start; a change made
    // while it was read follows it.
    context.events->publish_first(res.stream, "units", context.unit_table->units_json());
}

void answer_units(api_context& context, const http_request&, http_response& res) {
    reply(res, 200, context.unit_table->units_json());
}

void answer_runs(api_context& context, const http_request& req, http_response& res) {
    if (const auto rows = asked_runs(context, req, res))
        res.set_content(runs_json(*rows), "application/json");
}

// The yield of a window (default the local day) and of the filters given; counted by the
// database, on a worker.
void answer_yield(api_context& context, const http_request& req, http_response& res) {
    yield_query query;
    const std::time_t now = std::time(nullptr);
    query.since = req.has_param("since") ? req.param("since") : local_day_start_iso(now);
    const std::optional<std::time_t> since = time_of_iso(query.since);
    // The next local midnight, whatever the length of the day a change of summer time makes.
    if (since)
        query.until =
            req.has_param("until") ? req.param("until") : local_day_start_iso(*since + 30 * 3600);
    const std::optional<std::time_t> until = time_of_iso(query.until);
    if (!since || !until)
        return refuse(res, 400, "since and until must be UTC times as 2026-12-16T21:34:06Z");
    if (*until <= *since || *until - *since > max_yield_window)
        return refuse(res, 400, "until must come after since, by at most 366 days");
    for (const auto& [name, filter] :
         {std::pair{"station", &query.station}, {"order", &query.order}, {"port", &query.port}})
        if (req.has_param(name)) *filter = req.param(name);
    const result<yield_figures> figures = context.record->yield(query);
    if (!figures) return refuse(res, 503, "the record cannot be read: " + figures.reason());
    res.set_content(yield_json(query, *figures), "application/json");
}

// Every station seen in the record, with its figures of the local day.
void answer_stations(api_context& context, const http_request&, http_response& res) {
    const std::time_t now = std::time(nullptr);
    const result<std::vector<station_seen>> seen = context.record->stations();
    if (!seen) return refuse(res, 503, "the record cannot be read: " + seen.reason());
    yield_query today;
    today.since = local_day_start_iso(now);
    today.until = local_day_start_iso(time_of_iso(today.since).value_or(now) + 30 * 3600);
    const result<yield_figures> figures = context.record->yield(today);
    if (!figures) return refuse(res, 503, "the record cannot be read: " + figures.reason());
    res.set_content(stations_json(*seen, *figures, now), "application/json");
}

void answer_runs_csv(api_context& context, const http_request& req, http_response& res) {
    if (const auto rows = asked_runs(context, req, res))
        res.set_content(runs_csv(*rows), "text/csv; charset=utf-8");
}

// GET /api/runs/ID: the run's row, as the listing gives it.
void answer_run(api_context& context, const std::string& id, http_response& res) {
    const std::optional<run_row> row = is_run_id(id) ? context.record->run(id) : std::nullopt;
    if (!row) return refuse(res, 404, "no such run");
    res.set_content(run_json(*row), "application/json");
}

// Under /api/runs/ a run's row, its traces, its read-back file and its label are served.
void answer_run_file(api_context& context, const http_request& req, http_response& res) {
    std::string id;
    if (is_run_file_path(req.path, "", id)) return answer_run(context, id, res);
    if (is_run_file_path(req.path, "/trace", id)) return answer_trace(context, id, false, res);
    if (is_run_file_path(req.path, "/main-trace", id)) return answer_trace(context, id, true, res);
    if (is_run_file_path(req.path, "/readback", id)) return answer_readback(context, id, res);
    if (is_run_file_path(req.path, "/label.png", id))
        return answer_label(context, id, label_kind::png, res);
    if (is_run_file_path(req.path, "/label.svg", id))
        return answer_label(context, id, label_kind::svg, res);
    refuse(res, 404, "not found");
}

void answer_orders(api_context& context, const http_request& req, http_response& res) {
    if (req.method == "POST") return answer_new_order(context, req, res);
    const result<std::vector<work_order>> orders = context.orders->list();
    if (!orders) return refuse(res, 503, "the record cannot be read: " + orders.reason());
    json list = json::array();
    for (const work_order& order : *orders)
        list.push_back(order_json(order));
    reply(res, 200, list);
}

void answer_firmware(api_context& context, const http_request& req, http_response& res) {
    if (req.method == "POST") return answer_upload(context, req, res);
    const std::optional<firmware_job> job = context.firmware->current();
    reply(res, 200, job ? firmware_json(*job) : json(nullptr));
}

void answer_status_route(api_context& context, const http_request&, http_response& res) {
    answer_status(context, res);
}

void answer_session_route(api_context& context, const http_request& req, http_response& res) {
    if (req.method == "POST") return answer_sign_in(context, req, res);
    answer_session(context, req, res);
}

// The API's routes, written once: each path (exact, or a prefix when it ends in '/'), the
// methods it takes (another is answered 405, so a GET never changes anything; HEAD goes with
// GET), its handler, whether the loop answers it itself, and the largest body it takes.
struct api_route {
    std::string_view path;
    std::string_view methods;
    void (*answer)(api_context&, const http_request&, http_response&);
    bool on_loop = false;
    std::size_t body_limit = max_api_body_bytes;
    // What a GET and a POST of it do, for the role they need; a sign-in needs no one.
    api_action get_action = api_action::read;
    api_action post_action = api_action::read;
    bool sign_in = false;
};
const std::array<api_route, 17> api_routes{{
    {"/api/units", "GET", answer_units},
    {"/api/runs", "GET", answer_runs},
    {"/api/runs.csv", "GET", answer_runs_csv},
    {"/api/runs/", "GET", answer_run_file},
    {"/api/firmware", "GET, POST", answer_firmware, false, max_firmware_bytes, api_action::read,
     api_action::upload_firmware},
    {"/api/program", "POST", answer_program, false, max_api_body_bytes, api_action::read,
     api_action::program},
    {"/api/auto", "POST", answer_auto, false, max_api_body_bytes, api_action::read,
     api_action::auto_mode},
    {"/api/status", "GET", answer_status_route},
    {"/api/events", "GET", answer_events, true},
    {"/api/session", "GET, POST", answer_session_route, false, max_api_body_bytes, api_action::read,
     api_action::read, true},
    {"/api/session/end", "POST", answer_sign_out, false, max_api_body_bytes, api_action::read,
     api_action::sign_out},
    {"/api/audit", "GET", answer_audit, false, max_api_body_bytes, api_action::read_audit},
    {"/api/data", "POST", answer_data_upload, false, max_firmware_bytes, api_action::read,
     api_action::upload_data},
    {"/api/orders", "GET, POST", answer_orders, false, max_api_body_bytes, api_action::read,
     api_action::create_work_order},
    // Activating and closing share the route: action_of tells them apart.
    {"/api/orders/", "GET, POST", answer_order, false, max_api_body_bytes, api_action::read,
     api_action::activate_work_order},
    {"/api/yield", "GET", answer_yield},
    {"/api/stations", "GET", answer_stations},
}};

// What a request of `route` does, for the role it needs.
api_action action_of(const api_route& route, const http_request& req) {
    if (req.method != "POST") return route.get_action;
    if (route.path == "/api/orders/" && req.path.ends_with("/close"))
        return api_action::close_work_order;
    return route.post_action;
}

const api_route* route_of(const std::string& path) {
    for (const api_route& route : api_routes) {
        if (route.path.ends_with('/') ? path.starts_with(route.path) : path == route.path)
            return &route;
    }
    return nullptr;
}

bool method_allowed(const api_route& route, const std::string& method) {
    std::string_view methods = route.methods;
    while (!methods.empty()) {
        const std::size_t end = std::min(methods.find(", "), methods.size());
        if (methods.substr(0, end) == method) return true;
        methods.remove_prefix(std::min(end + 2, methods.size()));
    }
    return method == "HEAD" && method_allowed(route, "GET");
}

// What the loop answers itself: every refusal by the request's framing, size or access, the
// page's files and the event stream. False leaves the request to its route on a worker.
bool answer_on_loop(api_context& context, const http_request& req, http_response& res) {
    if (const checked framing = framing_checked(req); !framing) {
        res.close = true;
        refuse(res, 400, framing.reason());
        return true;
    }
    const bool read = req.method == "GET" || req.method == "HEAD";
    // Every answer, the page's files too, goes only to a request naming this station: a page of
    // another site that a rebinding name points here reads nothing.
    // A target in absolute form names the site itself, in place of the Host: both must be this
    // station's.
    if (!host_accepted(context.access, req.header("Host")) ||
        (!req.target_host.empty() && !host_accepted(context.access, req.target_host))) {
        refuse(res, 403, other_site);
        return true;
    }
    // The page's own files hold no data of the station: the browser loads them before it
    // can ask the person for the token.
    if (const page_file* file = find_page_file(req.path); read && file != nullptr) {
        answer_page_file(*file, req, res);
        return true;
    }
    const api_route* route = route_of(req.path);
    // A sign-in is the one request a caller makes before anyone knows who it is.
    const bool signing_in = route != nullptr && route->sign_in && req.method == "POST";
    const api_caller caller = caller_of(context, req);
    if (access_required(context) && !signing_in && !caller.known) {
        refuse_unknown_caller(context, res);
        return true;
    }
    if (route != nullptr && !method_allowed(*route, req.method)) {
        refuse_method(res, req.method, route->methods);
        return true;
    }
    if (!read && (req.header_values("Origin").size() > 1 ||
                  !same_site(context.access, req.header("Host"), req.header("Origin"),
                             req.has_header("Origin")))) {
        refuse(res, 403, other_site);
        return true;
    }
    if (route == nullptr) {
        refuse(res, 404, "not found");
        return true;
    }
    // A change made with a session's cookie carries its CSRF token: another site's page can
    // make the browser send the cookie, never read the token.
    if (!read && caller.session && !csrf_accepted(*caller.session, req.header("X-CSRF-Token"))) {
        refuse(res, 403, "the X-CSRF-Token header is missing or wrong");
        return true;
    }
    if (caller.given && !signing_in) {
        const api_action action = action_of(*route, req);
        if (const auto refusal = refusal_for(*caller.given, action)) {
            reply(res, 403, {{"error", *refusal}, {"needs", role_name(least_role(action))}});
            return true;
        }
    }
    // An upload's body is a file, not JSON: its bytes may hold any brackets.
    const bool upload = route->body_limit != max_api_body_bytes && req.method == "POST";
    if (!upload && !json_depth_within(req.body, max_json_depth)) {
        refuse(res, 400,
               "the JSON is nested too deeply (at most " + std::to_string(max_json_depth) +
                   " levels)");
        return true;
    }
    if (route->on_loop) {
        route->answer(context, req, res);
        return true;
    }
    if (signing_in) {
        if (context.sign_ins.fetch_add(1) >= max_sign_ins_at_once) {
            --context.sign_ins;
            refuse(res, 503, "too many sign-ins at once; try again in a moment");
            return true;
        }
        // Counted until the request goes, answered or refused for a full queue.
        req.held = std::shared_ptr<const void>(&context.sign_ins,
                                               [](std::atomic<std::size_t>* count) { --*count; });
    }
    return false;
}
}  // namespace

http_handlers api_handlers(api_context& context) {
    return {[&context](const http_request& req, http_response& res) {
                return answer_on_loop(context, req, res);
            },
            // The request's access and method are checked already.
            [&context](const http_request& req, http_response& res) {
                const api_route* route = route_of(req.path);
                if (route == nullptr) return refuse(res, 404, "not found");
                route->answer(context, req, res);
            },
            [](const std::string& path) {
                const api_route* route = route_of(path);
                return route != nullptr ? route->body_limit : max_api_body_bytes;
            }};
}
