// A station for the station figures: flashlink_station started as a child against the simulated
// units, its HTTP API, and a recorder of its event stream that notes when each event arrived.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "umockdev_host.h"

// Paths of the built programs and of the reference script (set by the build).
std::string station_path();
std::string station_idle_path();
std::string progress_stamp_path();
std::string program_all_path();

// A station listening on a loopback port the system chose.
struct running_station {
    child_process process;
    int port = 0;
    child_clock::time_point started;  // just before the exec
};

// Starts the station on the host's units with its data in `data` and `arguments` after it;
// `environment` is added to the simulated devices' own. Nothing (and `error` set) when it did
// not say where it listens.
std::optional<running_station> start_station(const sim_host& host, const std::string& data,
                                             const std::vector<std::string>& arguments,
                                             const std::vector<std::string>& environment,
                                             std::string& error);

// GET `path` as JSON; null on any failure.
nlohmann::json station_get(const running_station& station, const std::string& path);

// POST `body` (JSON) to `path`; the status, or -1 without an answer.
int station_post(const running_station& station, const std::string& path, const std::string& body);
// POST as above; the answer's JSON (null when there is none), its status in `status`.
nlohmann::json station_post_json(const running_station& station, const std::string& path,
                                 const std::string& body, int& status);

struct station_event {
    child_clock::time_point arrived;  // when the chunk that completed it was read
    std::string name;
    nlohmann::json data;
};

// Reads /api/events on a thread of its own from construction until stop().
class event_recorder {
public:
    explicit event_recorder(int port);
    ~event_recorder() { stop(); }
    event_recorder(const event_recorder&) = delete;
    event_recorder& operator=(const event_recorder&) = delete;

    // The events so far.
    std::vector<station_event> events();
    // Waits until `done` holds for the events so far, or `timeout` passes.
    bool wait_for(const std::function<bool(const std::vector<station_event>&)>& done,
                  std::chrono::milliseconds timeout);
    // Ends the subscription (within the station's one-second keep-alive) and the thread.
    void stop();

private:
    void read(int port);

    std::mutex mutex_;
    std::condition_variable came_;
    std::vector<station_event> events_;
    std::string pending_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The events named `name`.
std::vector<station_event> events_named(const std::vector<station_event>& events,
                                        const std::string& name);
