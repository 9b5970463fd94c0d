#include "device_watcher.h"

#include <hidapi.h>

device_watcher::device_watcher(listener on_listing)
    : on_listing_(std::move(on_listing)), thread_(&device_watcher::watch, this) {}

device_watcher::~device_watcher() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void device_watcher::watch() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        lock.unlock();
        on_listing_(list_devices({}));
        lock.lock();
        wake_.wait_for(lock, watch_period, [this] { return stop_; });
    }
    lock.unlock();
    hid_exit();
}
