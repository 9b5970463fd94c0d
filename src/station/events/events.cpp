#include "events.h"

#include <algorithm>

std::shared_ptr<event_hub::subscriber> event_hub::subscribe() {
    auto one = std::make_shared<subscriber>();
    const std::lock_guard lock(mutex_);
    subscribers_.push_back(one);
    return one;
}

void event_hub::unsubscribe(const std::shared_ptr<subscriber>& one) {
    const std::lock_guard lock(mutex_);
    subscribers_.remove(one);
}

namespace {
std::string message(const std::string& name, const nlohmann::json& data) {
    // What a unit reports is data: invalid UTF-8 is replaced, never thrown over.
    return "event: " + name +
           "\ndata: " + data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           "\n\n";
}

void queue(event_hub::subscriber& one, const std::string& text) {
    one.queue.push_back(text);
    if (one.queue.size() > max_queued_events) one.queue.pop_front();
}
}  // namespace

void event_hub::publish(const std::string& name, const nlohmann::json& data) {
    const std::string text = message(name, data);
    {
        const std::lock_guard lock(mutex_);
        for (const std::shared_ptr<subscriber>& one : subscribers_)
            queue(*one, text);
        changed_.notify_all();
    }
    tell();
}

void event_hub::publish_first(const std::shared_ptr<subscriber>& one, const std::string& name,
                              const nlohmann::json& data) {
    const std::string text = message(name, data);
    {
        const std::lock_guard lock(mutex_);
        one->queue.push_front(text);
        if (one->queue.size() > max_queued_events) one->queue.pop_back();
        changed_.notify_all();
    }
    tell();
}

std::optional<std::string> event_hub::take(const std::shared_ptr<subscriber>& one,
                                           std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return closed_ || !one->queue.empty(); });
    if (closed_) return std::nullopt;
    std::string messages;
    while (!one->queue.empty()) {
        messages += one->queue.front();
        one->queue.pop_front();
    }
    return messages;
}

std::string event_hub::take_now(const std::shared_ptr<subscriber>& one) {
    const std::lock_guard lock(mutex_);
    std::string messages;
    while (!one->queue.empty()) {
        messages += one->queue.front();
        one->queue.pop_front();
    }
    return messages;
}

void event_hub::set_on_publish(std::function<void()> notify) {
    const std::lock_guard lock(notify_mutex_);
    notify_ = std::move(notify);
}

void event_hub::tell() {
    const std::lock_guard lock(notify_mutex_);
    if (notify_) notify_();
}

void event_hub::close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}
