#include "heartbeat.h"

#include <chrono>

heartbeat::heartbeat(record_store& record, std::string station, std::string started_at)
    : record_(record),
      station_(std::move(station)),
      started_at_(std::move(started_at)),
      thread_([this] { beat(); }) {}

heartbeat::~heartbeat() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void heartbeat::beat() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        // A sign the record does not take (a server away) is simply the next one's to give.
        (void)record_.heartbeat(station_, started_at_, utc_now_iso());
        lock.lock();
        wake_.wait_for(lock, std::chrono::seconds(heartbeat_period), [this] { return stopping_; });
    }
}
