/*
 * Runs an HTTP server on one libevent loop thread with a pool of worker threads beside it. The
 * loop turns each evhttp request into an http_request of copied data and offers it to the on_loop
 * handler; what that leaves unanswered is queued for a worker, whose answer comes back through a
 * second queue to be sent on the loop. The two queues have a mutex each; connections, streams and
 * sending stay on the loop while it runs. Event streams stay open and are fed from the hub on
 * publish and on a heartbeat. Call listen, and use_tls if wanted, before start.
 */
#include "http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/thread.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <nlohmann/json.hpp>

std::string http_request::header(std::string_view name) const {
    // Field names compare without case. The sizes are compared first because strncasecmp looks at
    // name.size() characters only: without that, "Host" would match "Hostname".
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0)
            return value;
    // An absent header and one with an empty value look the same here; has_header tells them
    // apart.
    return "";
}

bool http_request::has_header(std::string_view name) const {
    return !header_values(name).empty();
}

// Values come in the order they were received, repeats included, so a caller can notice a header
// sent twice where header() would show just the first.
std::vector<std::string> http_request::header_values(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0)
            values.push_back(value);
    return values;
}

// Gives an empty string both for a missing name and for an empty value. Of a name given several
// times it returns one value; params keeps them all.
std::string http_request::param(const std::string& name) const {
    const auto found = params.find(name);
    return found == params.end() ? std::string() : found->second;
}

// The fallback is returned as it is, not checked against low and high. Nullopt means the parameter
// was given but is no number in range, so a caller can refuse it rather than quietly use the
// fallback.
std::optional<std::size_t> http_request::count_param(const char* name, std::size_t fallback,
                                                     std::size_t low, std::size_t high) const {
    if (!has_param(name)) return fallback;
    const std::string text = param(name);
    std::size_t value = 0;
    // from_chars takes no sign or leading space, reports overflow and an empty text as errors, and
    // stops at the first non-digit. With low 1 and high 100, "100" gives 100, while "101", "12x",
    // "-1" and "" give nullopt.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

// Appends without replacing: setting a name twice sends it twice.
void http_response::set_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
}

void http_response::set_content(std::string bytes, std::string content_type) {
    body = std::move(bytes);
    set_header("Content-Type", std::move(content_type));
}

// Bytes that are not valid UTF-8 are replaced rather than making dump throw. The text may be an
// exception's message, and a throw from inside work()'s catch block would leave the thread and end
// the process.
std::string refusal_json(const std::string& error) {
    return nlohmann::json{{"error", error}}.dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace);
}

namespace {
// Output an event stream may have waiting on its socket before the loop stops adding to it: a
// reader that fell behind then loses the oldest events in the hub, as any slow subscriber does.
constexpr std::size_t max_stream_backlog = 1024 * 1024;

// A status not listed here goes out with an empty phrase, so a newly used status needs its case
// added.
const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 202:
            return "Accepted";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "";
    }
}

const char* method_name(evhttp_cmd_type type) {
    switch (type) {
        case EVHTTP_REQ_GET:
            return "GET";
        case EVHTTP_REQ_POST:
            return "POST";
        case EVHTTP_REQ_HEAD:
            return "HEAD";
        case EVHTTP_REQ_PUT:
            return "PUT";
        case EVHTTP_REQ_DELETE:
            return "DELETE";
        case EVHTTP_REQ_OPTIONS:
            return "OPTIONS";
        case EVHTTP_REQ_TRACE:
            return "TRACE";
        case EVHTTP_REQ_CONNECT:
            return "CONNECT";
        case EVHTTP_REQ_PATCH:
            return "PATCH";
    }
    return "";
}

// A query word percent-decoded ('+' a space), its length kept: a %00 stays in it as data.
std::string query_word(std::string_view word) {
    std::size_t size = 0;
    std::string text(word);
    // Needs a terminated string, hence the copy in text; the result is a malloc'ed buffer that the
    // caller frees. The 1 makes '+' a space.
    char* decoded = evhttp_uridecode(text.c_str(), 1, &size);
    if (decoded == nullptr) return {};
    text.assign(decoded, size);
    std::free(decoded);
    return text;
}

// The query's NAME=VALUE pairs; a word without '=' is a name with an empty value. Read here, not
// by evhttp_parse_query_str, which drops every pair for one word without '=' and ends a value at
// its first %00: either would answer another question than the one asked.
void read_query(std::string_view query, std::multimap<std::string, std::string>& params) {
    // Splitting comes before decoding, so %26 and %3D stay data within a word. "a=1&b&=x&c=d=e"
    // gives a with "1", b with an empty value, nothing for "=x", and c with "d=e", as only the
    // first '=' divides.
    while (!query.empty()) {
        const std::size_t end = std::min(query.find('&'), query.size());
        const std::string_view pair = query.substr(0, end);
        // The last pair has no '&' after it, so end + 1 would pass the end of the text; min keeps
        // the removal within it.
        query.remove_prefix(std::min(end + 1, query.size()));
        if (pair.empty()) continue;
        const std::size_t equals = pair.find('=');
        if (equals == 0) continue;
        if (equals == std::string_view::npos)
            params.emplace(query_word(pair), std::string());
        else
            params.emplace(query_word(pair.substr(0, equals)), query_word(pair.substr(equals + 1)));
    }
}

// Copies what the handlers need out of libevent's structures, because a worker may still read the
// request after its connection has gone. The body is left to read_body, so that on_request can
// refuse its size before copying it.
http_request read_request(evhttp_request* req) {
    http_request request;
    request.method = method_name(evhttp_request_get_command(req));
    const evhttp_uri* uri = evhttp_request_get_evhttp_uri(req);
    if (const char* path = uri != nullptr ? evhttp_uri_get_path(uri) : nullptr) {
        std::size_t size = 0;
        // In a path '+' is an ordinary character, hence the 0. Routes see the decoded path; one
        // that is missing or cannot be decoded becomes "/".
        if (char* decoded = evhttp_uridecode(path, 0, &size)) {
            request.path.assign(decoded, size);
            std::free(decoded);
        }
    }
    if (request.path.empty()) request.path = "/";
    // The URI has a host only when the request target itself names one; most requests send just a
    // path and leave target_host empty. The port is negative when not given: host h with port 8080
    // gives "h:8080".
    if (const char* host = uri != nullptr ? evhttp_uri_get_host(uri) : nullptr) {
        request.target_host = host;
        if (const int port = evhttp_uri_get_port(uri); port >= 0)
            request.target_host += ":" + std::to_string(port);
    }
    if (const char* query = uri != nullptr ? evhttp_uri_get_query(uri) : nullptr)
        read_query(query, request.params);
    const evkeyvalq* headers = evhttp_request_get_input_headers(req);
    for (const evkeyval* pair = headers->tqh_first; pair != nullptr; pair = pair->next.tqe_next)
        request.headers.emplace_back(pair->key, pair->value);
    if (evhttp_connection* connection = evhttp_request_get_connection(req)) {
        char* address = nullptr;
        ev_uint16_t port = 0;
        evhttp_connection_get_peer(connection, &address, &port);
        // The address belongs to the connection, so it is copied.
        if (address != nullptr) request.peer = address;
    }
    return request;
}

void read_body(evhttp_request* req, http_request& request) {
    evbuffer* input = evhttp_request_get_input_buffer(req);
    request.body.resize(evbuffer_get_length(input));
    // Moves the bytes out of evhttp's buffer, so this works once per request.
    evbuffer_remove(input, request.body.data(), request.body.size());
}

void add_headers(evhttp_request* req, const http_response& response) {
    evkeyvalq* out = evhttp_request_get_output_headers(req);
    for (const auto& [name, value] : response.headers)
        evhttp_add_header(out, name.c_str(), value.c_str());
    // evhttp looks for this header in its own answer and closes the connection after sending it.
    if (response.close) evhttp_add_header(out, "Connection", "close");
}

// Ends the request: evhttp owns and frees req from here on, so it must not be used again. Call it
// on the loop thread, or once that thread has been joined.
void send(evhttp_request* req, const http_response& response) {
    add_headers(req, response);
    evbuffer* body = evbuffer_new();
    evbuffer_add(body, response.body.data(), response.body.size());
    evhttp_send_reply(req, response.status, reason_phrase(response.status), body);
    evbuffer_free(body);
}

void refuse(evhttp_request* req, int status, const std::string& error) {
    http_response response;
    response.status = status;
    response.set_content(refusal_json(error), "application/json");
    send(req, response);
}

struct event_free_on_exit {
    void operator()(event* one) const { event_free(one); }
};
using owned_event = std::unique_ptr<event, event_free_on_exit>;
}  // namespace

struct http_server::state {
    http_limits limits;
    http_handlers handlers;
    event_hub& events;
    SSL_CTX* tls = nullptr;
    event_base* base = nullptr;
    evhttp* http = nullptr;
    // These three are never added to the base and have no descriptor or timeout; they run only
    // when event_active is called on them. Several activations before the loop gets to one may run
    // its callback once, so each callback handles all that has gathered.
    owned_event done_ready;
    owned_event published;
    owned_event accepted;
    owned_event heartbeat;
    std::thread loop;

    // The requests waiting for a worker, and the answers waiting for the loop.
    struct job {
        // A worker only carries this pointer from job to answer. evhttp keeps the request until it
        // is answered, even when its connection fails.
        evhttp_request* req;
        http_request request;
    };
    struct answer {
        evhttp_request* req;
        http_response response;
    };
    std::mutex jobs_mutex;
    std::condition_variable jobs_changed;
    std::deque<job> jobs;
    // Guarded by jobs_mutex, like jobs, since workers wait on both together.
    bool stopping = false;
    std::vector<std::thread> workers;
    std::mutex answers_mutex;
    std::vector<answer> answers;

    // Loop only from here on.
    struct stream {
        evhttp_request* req;
        evhttp_connection* connection;
        std::shared_ptr<event_hub::subscriber> subscriber;
        // May be empty, in which case the stream is not ended for lack of permission.
        std::function<bool()> still_allowed;
    };
    std::list<stream> streams;
    // Raised in take_fresh and lowered by the close callback set there, so a connection is counted
    // down only if it was counted up.
    std::size_t connections = 0;
    // Sockets accepted since the loop last looked, each held by a reference until then.
    std::vector<bufferevent*> fresh;

    state(http_limits l, event_hub& e) : limits(l), events(e) {}

    void on_request(evhttp_request* req);
    void open_stream(evhttp_request* req, const http_response& response);
    void write_streams(bool beat);
    void take_fresh();
    void connection_closed(evhttp_connection* connection);
    void work();
    void send_answers();
};

// Each request leaves here refused, answered, opened as a stream, or queued for a worker.
void http_server::state::on_request(evhttp_request* req) {
    http_request request = read_request(req);
    // A limit by path, on top of the general one given to evhttp in the constructor, which bounds
    // what is buffered before this point.
    if (handlers.body_limit && evbuffer_get_length(evhttp_request_get_input_buffer(req)) >
                                   handlers.body_limit(request.path))
        return refuse(req, 413, "the body is too large");
    read_body(req, request);
    http_response response;
    bool answered = false;
    try {
        // Runs on the loop thread, so anything slow here holds up every connection. False hands
        // the request on to on_worker.
        answered = handlers.on_loop(request, response);
    } catch (const std::exception& error) {
        return refuse(req, 500, error.what());
    }
    if (answered) {
        if (response.stream)
            open_stream(req, response);
        else
            send(req, response);
        return;
    }
    {
        const std::lock_guard lock(jobs_mutex);
        // Counts only jobs not yet taken: with max_waiting 10 and 4 workers, up to 14 requests can
        // be in hand before the next is refused.
        if (jobs.size() < limits.max_waiting) {
            jobs.push_back({req, std::move(request)});
            jobs_changed.notify_one();
            return;
        }
    }
    refuse(req, 503, "the station is busy: too many requests wait for an answer; try again");
}

void http_server::state::open_stream(evhttp_request* req, const http_response& response) {
    if (streams.size() >= limits.max_event_streams) {
        // The handler subscribed before the limit was checked, so the subscription must be given
        // back here.
        events.unsubscribe(response.stream);
        return refuse(req, 503,
                      "too many event streams are open (at most " +
                          std::to_string(limits.max_event_streams) + "); close a page");
    }
    // Headers must be in place before the reply starts, as they are written then. A stream goes
    // out with 200 whatever response.status says, and response.body is not sent.
    add_headers(req, response);
    evhttp_send_reply_start(req, 200, "OK");
    streams.push_back(
        {req, evhttp_request_get_connection(req), response.stream, response.still_allowed});
    // Sends what the hub already holds for the new subscriber instead of waiting for the next
    // publish.
    write_streams(false);
}

void http_server::state::write_streams(bool beat) {
    // A stream whose caller may no longer read ends; the page asks again, and is refused.
    if (beat) {
        // Permission is asked on heartbeats only, so a withdrawn one ends the stream at the next
        // beat.
        for (auto one = streams.begin(); one != streams.end();) {
            if (!one->still_allowed || one->still_allowed()) {
                ++one;
                continue;
            }
            events.unsubscribe(one->subscriber);
            evhttp_send_reply_end(one->req);
            one = streams.erase(one);
        }
    }
    evbuffer* chunk = evbuffer_new();
    for (stream& one : streams) {
        bufferevent* socket = evhttp_connection_get_bufferevent(one.connection);
        // Checked before taking, so the events stay in the hub for a later turn; a single take may
        // carry the backlog past the limit.
        if (evbuffer_get_length(bufferevent_get_output(socket)) > max_stream_backlog) continue;
        std::string text = events.take_now(one.subscriber);
        // An empty comment now and then finds a connection that went away.
        if (text.empty() && beat) text = ":\n\n";
        if (text.empty()) continue;
        evbuffer_add(chunk, text.data(), text.size());
        evhttp_send_reply_chunk(one.req, chunk);
        // The buffer is shared by all streams. Bytes a send left in it would otherwise go to the
        // next reader.
        evbuffer_drain(chunk, evbuffer_get_length(chunk));
    }
    evbuffer_free(chunk);
}

// The closing callback cannot be set when the bufferevent is made, since evhttp has not yet built
// its connection around it. This runs afterwards, for all sockets gathered so far.
void http_server::state::take_fresh() {
    for (bufferevent* socket : fresh) {
        // evhttp gives each connection's bufferevent the connection as its argument; a freed
        // bufferevent has none.
        void* argument = nullptr;
        bufferevent_getcb(socket, nullptr, nullptr, nullptr, &argument);
        if (argument != nullptr) {
            auto* connection = static_cast<evhttp_connection*>(argument);
            // Counted before the limit is tested because freeing runs the close callback, which
            // counts down again: with a limit of 100, the 101st makes 101, is freed, and leaves
            // 100.
            ++connections;
            evhttp_connection_set_closecb(
                connection,
                [](evhttp_connection* closed, void* self) {
                    static_cast<state*>(self)->connection_closed(closed);
                },
                this);
            // Beyond the limit the newest connection goes at once, before it holds anything.
            if (connections > limits.max_connections) evhttp_connection_free(connection);
        }
        // Gives back the reference taken when the socket was created, which kept the pointer valid
        // until now.
        bufferevent_decref(socket);
    }
    fresh.clear();
}

// Handles streams only. A request still with a worker is left alone and is released when its
// answer reaches send_answers.
void http_server::state::connection_closed(evhttp_connection* connection) {
    --connections;
    for (auto one = streams.begin(); one != streams.end();) {
        if (one->connection != connection) {
            ++one;
            continue;
        }
        events.unsubscribe(one->subscriber);
        // A request whose connection failed is left to its owner to free, by ending it.
        if (evhttp_request_get_connection(one->req) == nullptr) evhttp_send_reply_end(one->req);
        one = streams.erase(one);
    }
}

void http_server::state::work() {
    for (;;) {
        job next;
        {
            std::unique_lock lock(jobs_mutex);
            jobs_changed.wait(lock, [this] { return stopping || !jobs.empty(); });
            // Stopping comes before waiting jobs: those still queued are not run.
            if (stopping) return;
            next = std::move(jobs.front());
            jobs.pop_front();
        }
        http_response response;
        try {
            // Called without a lock held, so several workers run it at once and the handler must
            // allow for that.
            handlers.on_worker(next.request, response);
        } catch (const std::exception& error) {
            // Starts afresh so that nothing set before the throw goes out with the error, such as
            // a first Content-Type beside the second.
            response = http_response{};
            response.status = 500;
            response.set_content(refusal_json(error.what()), "application/json");
        }
        {
            const std::lock_guard lock(answers_mutex);
            answers.push_back({next.req, std::move(response)});
        }
        // Only wakes the loop; the worker itself never sends.
        event_active(done_ready.get(), EV_READ, 0);
    }
}

void http_server::state::send_answers() {
    std::vector<answer> ready;
    {
        const std::lock_guard lock(answers_mutex);
        // Takes the whole batch at once, so workers can add answers while these are being sent.
        ready.swap(answers);
    }
    // A request whose connection went away meanwhile is freed by its answer, unsent.
    for (answer& one : ready)
        send(one.req, one.response);
}

http_server::http_server(http_limits limits, event_hub& events)
    : state_(std::make_unique<state>(limits, events)) {
    // Workers and the hub's publishers wake the loop from their own threads.
    evthread_use_pthreads();
    // The callbacks below keep this address, so the state must outlive the base and its events.
    // Threads support is switched on before the base is created because a base gets its locks at
    // creation.
    state& s = *state_;
    s.base = event_base_new();
    s.http = evhttp_new(s.base);
    // A method outside this mask is answered by evhttp and does not reach the handlers. The set
    // matches method_name, so the handlers can decide on each of these themselves.
    evhttp_set_allowed_methods(s.http, EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_HEAD |
                                           EVHTTP_REQ_PUT | EVHTTP_REQ_DELETE | EVHTTP_REQ_OPTIONS |
                                           EVHTTP_REQ_TRACE | EVHTTP_REQ_CONNECT |
                                           EVHTTP_REQ_PATCH);
    evhttp_set_max_headers_size(s.http, static_cast<ev_ssize_t>(limits.max_header_bytes));
    evhttp_set_max_body_size(s.http, static_cast<ev_ssize_t>(limits.max_body_bytes));
    // A body over the limit is read and dropped before the answer, so the client, still
    // sending, reads the refusal instead of a reset connection.
    evhttp_set_flags(s.http, EVHTTP_SERVER_LINGERING_CLOSE);
    const timeval read_timeout{static_cast<time_t>(limits.read_timeout.count()), 0};
    evhttp_set_timeout_tv(s.http, &read_timeout);
    // No path is registered with evhttp, so every request it accepts for handling comes to
    // on_request.
    evhttp_set_gencb(
        s.http, [](evhttp_request* req, void* self) { static_cast<state*>(self)->on_request(req); },
        &s);
    evhttp_set_bevcb(
        s.http,
        [](event_base* base, void* self) -> bufferevent* {
            state& s = *static_cast<state*>(self);
            // Created with -1 because evhttp attaches the accepted descriptor later. With
            // CLOSE_ON_FREE, freeing the bufferevent closes that descriptor too.
            bufferevent* socket = s.tls != nullptr
                                      ? bufferevent_openssl_socket_new(base, -1, SSL_new(s.tls),
                                                                       BUFFEREVENT_SSL_ACCEPTING,
                                                                       BEV_OPT_CLOSE_ON_FREE)
                                      : bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
            if (socket == nullptr) return nullptr;
            // A client that drops the connection without TLS's closing message then counts as an
            // ordinary end, not an error.
            if (s.tls != nullptr) bufferevent_openssl_set_allow_dirty_shutdown(socket, 1);
            // Counted once evhttp has made its connection of it, on the loop's next turn.
            bufferevent_incref(socket);
            s.fresh.push_back(socket);
            event_active(s.accepted.get(), EV_READ, 0);
            return socket;
        },
        &s);
    s.done_ready.reset(event_new(
        s.base, -1, EV_PERSIST,
        [](evutil_socket_t, short, void* self) { static_cast<state*>(self)->send_answers(); }, &s));
    s.published.reset(event_new(
        s.base, -1, EV_PERSIST,
        [](evutil_socket_t, short, void* self) { static_cast<state*>(self)->write_streams(false); },
        &s));
    s.accepted.reset(event_new(
        s.base, -1, EV_PERSIST,
        [](evutil_socket_t, short, void* self) { static_cast<state*>(self)->take_fresh(); }, &s));
    s.heartbeat.reset(event_new(
        s.base, -1, EV_PERSIST,
        [](evutil_socket_t, short, void* self) { static_cast<state*>(self)->write_streams(true); },
        &s));
}

// The order matters: threads end first, so that the rest can use loop-only state from this thread,
// and the hub's callback is removed before the event it activates is freed.
http_server::~http_server() {
    stop();
    state& s = *state_;
    s.events.set_on_publish(nullptr);
    // Streams end with their last chunk; then evhttp frees every connection and its requests.
    for (state::stream& one : s.streams) {
        s.events.unsubscribe(one.subscriber);
        evhttp_send_reply_end(one.req);
    }
    // evhttp_free below runs the close callbacks, which search this list; emptied, it gives them
    // no stream to end a second time.
    s.streams.clear();
    // Workers may have finished answers after the loop ended; sending them releases their
    // requests. take_fresh likewise gives back references to sockets it had not reached.
    s.send_answers();
    s.take_fresh();
    evhttp_free(s.http);
    // The events belong to the base and must be freed before it.
    s.done_ready.reset();
    s.published.reset();
    s.accepted.reset();
    s.heartbeat.reset();
    event_base_free(s.base);
    if (s.tls != nullptr) SSL_CTX_free(s.tls);
}

checked http_server::use_tls(const std::string& cert, const std::string& key) {
    // Errors left in this thread's queue by earlier calls would otherwise be reported as the
    // reason below.
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context != nullptr && SSL_CTX_use_certificate_chain_file(context, cert.c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
        SSL_CTX_check_private_key(context) == 1) {
        // The state owns the context now and the destructor frees it. New connections read this
        // pointer on the loop without a lock, hence the call before start.
        state_->tls = context;
        return done;
    }
    // Peeks at the earliest error, which is nearest the cause. The text may be empty if OpenSSL
    // has no reason to give.
    const unsigned long error = ERR_peek_error();
    const char* text = error != 0 ? ERR_reason_error_string(error) : nullptr;
    SSL_CTX_free(context);
    return failure{text != nullptr ? text : ""};
}

// Binds the first address the host resolves to and returns the port in use. With port 0 the system
// picks a free one, which getsockname then reports.
result<int> http_server::listen(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int failed = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        failed != 0)
        return failure{::gai_strerror(failed)};
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, ::freeaddrinfo);
    // Non-blocking, as the loop must not stall in accept; close-on-exec keeps the socket from
    // programs started by this process.
    const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            found->ai_protocol);
    const int on = 1;
    // SO_REUSEADDR alone: a restart binds past the last run's closing connections, while a
    // second station on a port in use is refused (SO_REUSEPORT would share the port with it).
    // TCP_NODELAY is inherited by every accepted socket: an answer leaves as soon as it is
    // written, not after the client's delayed acknowledgement.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // Copied before close, which may change errno.
        const std::string reason = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return failure{reason};
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // On success evhttp owns the descriptor and closes it when freed; on failure it is still ours
    // to close.
    if (evhttp_accept_socket_with_handle(state_->http, fd) == nullptr) {
        const std::string reason = std::strerror(errno);
        ::close(fd);
        return failure{reason};
    }
    return port;
}

// Handlers are stored before a thread starts, as the threads read them without a lock.
void http_server::start(http_handlers handlers) {
    state& s = *state_;
    s.handlers = std::move(handlers);
    // Runs on the publisher's thread, so it does no more than wake the loop.
    s.events.set_on_publish([&s] { event_active(s.published.get(), EV_READ, 0); });
    const timeval beat{static_cast<time_t>(s.limits.heartbeat.count()), 0};
    // Added once: EV_PERSIST makes it repeat at this interval. Being pending, it also keeps
    // event_base_dispatch from returning for want of events.
    event_add(s.heartbeat.get(), &beat);
    for (std::size_t i = 0; i < s.limits.workers; ++i)
        s.workers.emplace_back([&s] { s.work(); });
    s.loop = std::thread([&s] { event_base_dispatch(s.base); });
}

// May be called again, as the destructor does: by then the loop is not joinable and the list of
// workers is empty.
void http_server::stop() {
    state& s = *state_;
    if (s.loop.joinable()) {
        // The loop goes first, so no new job is queued once the workers are told to stop.
        event_base_loopbreak(s.base);
        s.loop.join();
    }
    {
        const std::lock_guard lock(s.jobs_mutex);
        // Set under the mutex, or a worker that had just tested the condition could miss the
        // notification and sleep on, and join would wait forever.
        s.stopping = true;
    }
    s.jobs_changed.notify_all();
    // Waits for the handler each worker is running; its answer stays in answers for the destructor
    // to send.
    for (std::thread& worker : s.workers)
        worker.join();
    s.workers.clear();
}
