// The station's events for /api/events (Server-Sent Events): each subscriber has its own queue,
// filled by whoever publishes (the runs, the watcher, the routes) and emptied by the HTTP server's
// loop, which is told of each publish.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// Events a slow subscriber may fall behind by before the oldest are dropped.
inline constexpr std::size_t max_queued_events = 1000;

class event_hub {
public:
    struct subscriber {
        std::deque<std::string> queue;  // whole SSE messages
    };
    // A new subscriber; the hub keeps it until unsubscribe.
    std::shared_ptr<subscriber> subscribe();
    void unsubscribe(const std::shared_ptr<subscriber>& one);
    // Sends `data` as the event `name` to every subscriber.
    void publish(const std::string& name, const nlohmann::json& data);
    // Puts `data` as the event `name` ahead of what waits for `one`: a snapshot taken after
    // subscribing comes first, and the changes published meanwhile (already in it, or later)
    // follow it in order.
    void publish_first(const std::shared_ptr<subscriber>& one, const std::string& name,
                       const nlohmann::json& data);
    // The next messages for `one`, waiting up to `wait`; none once the hub is closed.
    std::optional<std::string> take(const std::shared_ptr<subscriber>& one,
                                    std::chrono::milliseconds wait);
    // The messages waiting for `one` now, "" when none; never waits.
    std::string take_now(const std::shared_ptr<subscriber>& one);
    // Called after every publish, on the publishing thread, so that a server writing the streams
    // from its own loop knows to look; an empty function tells no one.
    void set_on_publish(std::function<void()> notify);
    // Ends every subscription (the station stops).
    void close();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<std::shared_ptr<subscriber>> subscribers_;
    bool closed_ = false;
    std::mutex notify_mutex_;  // held while telling, so that a cleared notice is never called
    std::function<void()> notify_;
    void tell();
};
