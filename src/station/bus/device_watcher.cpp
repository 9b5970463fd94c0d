#include "device_watcher.h"

#include <hidapi.h>

#include <optional>

#include "bus_fingerprint.h"

device_watcher::device_watcher(listener on_listing, listing_rate rate)
    : on_listing_(std::move(on_listing)), rate_(rate), thread_(&device_watcher::watch, this) {}

device_watcher::~device_watcher() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void device_watcher::watch() {
    using clock = std::chrono::steady_clock;
    std::optional<bus_fingerprint> listed_on;  // the fingerprint taken before the last listing
    std::vector<listed_device> listing;
    clock::time_point listed_at;
    bool settling = true;  // the last listing followed a change: look once more
    std::unique_lock lock(mutex_);
    while (!stop_) {
        lock.unlock();
        const clock::time_point now = clock::now();
        // Taken before the listing: a change while it lists shows at the next look.
        std::optional<bus_fingerprint> seen;
        if (rate_ == listing_rate::on_change) seen = take_bus_fingerprint();
        const bool changed = !seen || seen != listed_on;
        if (changed || settling || now - listed_at >= full_listing_period) {
            listing = list_devices({});
            listed_at = now;
            listed_on = std::move(seen);
            settling = changed;
        }
        on_listing_(listing);
        lock.lock();
        wake_.wait_for(lock, watch_period, [this] { return stop_; });
    }
    lock.unlock();
    hid_exit();
}
