/*
 * Launches a station process on a loopback port, talks to it over HTTP and records its event
 * stream. start_station comes first, since the requests and the recorder connect to the port it
 * reads from the child's output. Each request opens its own client, while event_recorder keeps one
 * streaming GET open on a background thread. That thread and its callers share events_ under
 * mutex_, and came_ wakes waiters as events are added.
 */
#include "station_client.h"

#include <httplib.h>

using namespace std::chrono_literals;

std::string station_path() {
    return BENCH_STATION_PATH;
}

std::string station_idle_path() {
    return BENCH_STATION_IDLE_PATH;
}

std::string progress_stamp_path() {
    return BENCH_PROGRESS_STAMP_PATH;
}

std::string program_all_path() {
    return BENCH_PROGRAM_ALL_PATH;
}

std::optional<running_station> start_station(const sim_host& host, const std::string& data,
                                             const std::vector<std::string>& arguments,
                                             const std::vector<std::string>& environment,
                                             std::string& error) {
    std::vector<std::string> argv{station_path(), "--listen",  "127.0.0.1:0", "--data",
                                  data,           "--station", "bench"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env = sim_child_environment(host);
    env.insert(env.end(), environment.begin(), environment.end());
    running_station station;
    station.started = child_clock::now();
    station.process = start_process(argv, env, child_errors::captured);
    const std::string start = "listening on http://127.0.0.1:";
    std::optional<std::string> rest;
    // The prefix is read first and the rest of the line second, so rest begins with the port
    // number.
    if (station.process.pid < 0 || !try_read_until(station.process, start, 20s) ||
        !(rest = try_read_until(station.process, "\n", 5s))) {
        error = "the station did not start: " + station.process.errors;
        return std::nullopt;
    }
    // stoi stops at the first character that is not a digit, so text after the port is ignored; it
    // throws when no number leads.
    station.port = std::stoi(*rest);
    return station;
}

nlohmann::json station_get(const running_station& station, const std::string& path) {
    httplib::Client client("127.0.0.1", station.port);
    client.set_read_timeout(10, 0);
    const httplib::Result result = client.Get(path);
    if (!result || result->status != 200) return nullptr;
    // A 200 whose body is not JSON gives a discarded value, neither an exception nor null.
    return nlohmann::json::parse(result->body, nullptr, false);
}

int station_post(const running_station& station, const std::string& path, const std::string& body) {
    httplib::Client client("127.0.0.1", station.port);
    client.set_read_timeout(10, 0);
    const httplib::Result result = client.Post(path, body, "application/json");
    return result ? result->status : -1;
}

// Unlike station_get, this parses the body whatever the status, so the JSON of an error answer
// reaches the caller.
nlohmann::json station_post_json(const running_station& station, const std::string& path,
                                 const std::string& body, int& status) {
    httplib::Client client("127.0.0.1", station.port);
    client.set_read_timeout(10, 0);
    const httplib::Result result = client.Post(path, body, "application/json");
    status = result ? result->status : -1;
    if (!result) return nullptr;
    return nlohmann::json::parse(result->body, nullptr, false);
}

// thread_ is the last member declared, so the mutex, the buffers and the flag exist before read()
// uses them.
event_recorder::event_recorder(int port) : thread_(&event_recorder::read, this, port) {}

void event_recorder::read(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    client.Get("/api/events", [this](const char* bytes, std::size_t length) {
        // Taken before the lock, so waiting for a caller that holds it does not delay the stamp.
        const child_clock::time_point arrived = child_clock::now();
        const std::lock_guard lock(mutex_);
        pending_.append(bytes, length);
        // A chunk may hold part of an event or several; what follows the last blank line stays in
        // pending_ for the next chunk.
        for (std::size_t end; (end = pending_.find("\n\n")) != std::string::npos;) {
            const std::string message = pending_.substr(0, end + 1);
            pending_.erase(0, end + 2);
            // "event: NAME\ndata: JSON\n"; a keep-alive is a bare comment (":").
            if (!message.starts_with("event: ")) continue;
            const std::size_t name_end = message.find('\n');
            const std::size_t data_at = message.find("data: ", name_end);
            if (data_at == std::string::npos) continue;
            // With the lines "event: job" and "data: {}", name_end is 10 and data_at is 11: the
            // name is the 3 characters from 7, and the JSON starts at 17.
            events_.push_back({arrived, message.substr(7, name_end - 7),
                               nlohmann::json::parse(message.substr(data_at + 6), nullptr, false)});
            came_.notify_all();
        }
        // Returning false makes httplib end the GET. The flag is looked at only when a chunk
        // arrives, so stop() may have to wait for the next one.
        return !stop_.load();
    });
}

std::vector<station_event> event_recorder::events() {
    const std::lock_guard lock(mutex_);
    return events_;
}

// The predicate runs with mutex_ held, so it must not call events() on this recorder, which would
// deadlock. On timeout the result is the predicate's last answer.
bool event_recorder::wait_for(const std::function<bool(const std::vector<station_event>&)>& done,
                              std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return came_.wait_for(lock, timeout, [&] { return done(events_); });
}

void event_recorder::stop() {
    stop_ = true;
    // Once joined, the thread is no longer joinable, so the destructor can call stop() again after
    // an explicit call.
    if (thread_.joinable()) thread_.join();
}

std::vector<station_event> events_named(const std::vector<station_event>& events,
                                        const std::string& name) {
    std::vector<station_event> named;
    for (const station_event& event : events)
        if (event.name == name) named.push_back(event);
    return named;
}
