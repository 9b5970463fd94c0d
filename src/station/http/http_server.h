// The station's HTTP server: one event-loop thread (libevent's evhttp) owns every socket, so an
// idle connection or an open event stream costs a descriptor, not a thread. Handlers that may
// block (the record, a firmware install) run on a small pool of workers behind a bounded queue
// and hand their answer back to the loop; event streams are written by the loop as the event hub
// publishes.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events.h"
#include "result.h"

// A request as the handlers see it: the path percent-decoded, the query's parameters, the headers
// as they came, the whole body.
struct http_request {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> params;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string peer;  // the peer's IP address, as the audit trail gives it
    // The authority of an absolute-form target ("GET http://HOST:PORT/path"), as a Host value;
    // "" for a target that is a path.
    std::string target_host;
    // What a handler on the loop holds for as long as the request waits for a worker and is
    // answered: freed with the request, answered or refused.
    mutable std::shared_ptr<const void> held;

    // The first header of that name (any case), "" when none.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    // Every value of the headers of that name, in order.
    std::vector<std::string> header_values(std::string_view name) const;
    bool has_param(const std::string& name) const { return params.contains(name); }
    std::string param(const std::string& name) const;
    // The query parameter `name` as a count from `low` to `high`, `fallback` when it is absent;
    // none for anything else (not plain digits, or out of that range).
    std::optional<std::size_t> count_param(const char* name, std::size_t fallback, std::size_t low,
                                           std::size_t high) const;
};

struct http_response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool close = false;  // the connection ends after this answer
    // Set for an event stream: its messages follow, written by the loop as they are published.
    std::shared_ptr<event_hub::subscriber> stream;
    // For an event stream: asked on the loop at each heartbeat; false ends the stream (the
    // session that opened it has ended). None: the stream lasts as long as its connection.
    std::function<bool()> still_allowed;

    void set_header(std::string name, std::string value);
    void set_content(std::string bytes, std::string content_type);
};

// The limits of the server; the defaults are the station's.
struct http_limits {
    std::size_t max_connections = 512;
    std::size_t max_event_streams = 256;
    std::size_t workers = 4;
    std::size_t max_waiting = 64;  // requests waiting for a worker
    std::size_t max_header_bytes = 64 * 1024;
    std::size_t max_body_bytes = 16 * 1024 * 1024;
    std::chrono::seconds read_timeout{5};  // a request's headers and body, and keep-alive idle
    std::chrono::seconds heartbeat{2};     // an empty comment on a quiet event stream
};

struct http_handlers {
    // On the loop, for every request: true when `response` is the answer (a refusal, a page file,
    // an event stream), false to hand the request to a worker.
    std::function<bool(const http_request&, http_response&)> on_loop;
    // On a worker: the answer.
    std::function<void(const http_request&, http_response&)> on_worker;
    // The largest body a request for this path may have, checked before the body is copied
    // (anything over http_limits::max_body_bytes is refused while it arrives).
    std::function<std::size_t(const std::string& path)> body_limit;
};

// The JSON refusal `{"error": ...}` every answer of the server's own uses.
std::string refusal_json(const std::string& error);

class http_server {
public:
    http_server(http_limits limits, event_hub& events);
    ~http_server();
    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;

    // Reads the certificate chain and key (PEM) for HTTPS; fails with OpenSSL's reason ("" when
    // it gives none) for files that hold no certificate, or no key of it.
    checked use_tls(const std::string& cert, const std::string& key);
    // Binds and listens on host:port (port 0: any free one) with an exclusive socket: the port
    // bound, or the system's reason.
    result<int> listen(const std::string& host, int port);
    // Serves with `handlers` on its own thread until stop.
    void start(http_handlers handlers);
    void stop();

private:
    struct state;
    std::unique_ptr<state> state_;
};
