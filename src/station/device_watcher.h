// The bus watcher: the device listing a few times a second, handed to the unit table. HIDAPI's
// device-less calls happen on this thread alone.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "devices.h"

inline constexpr std::chrono::milliseconds watch_period{250};

class device_watcher {
public:
    using listener = std::function<void(const std::vector<listed_device>&)>;
    explicit device_watcher(listener on_listing);
    ~device_watcher();  // stops the thread
    device_watcher(const device_watcher&) = delete;
    device_watcher& operator=(const device_watcher&) = delete;

private:
    void watch();

    listener on_listing_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};
