// The bus watcher: four looks a second at the bus, each handing the unit table the device
// listing. The listing itself is taken only when the bus's fingerprint changed (and at the next
// look after, for a node whose attributes came after its entry), every few seconds all the
// same, and at every look where the fingerprint can't be taken; otherwise the last listing is
// handed again, so auto mode and finished runs are served at every look. HIDAPI's device-less
// calls happen on this thread alone.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "devices.h"

inline constexpr std::chrono::milliseconds watch_period{250};
// The longest a listing is handed again without being taken anew.
inline constexpr std::chrono::seconds full_listing_period{5};

enum class listing_rate {
    on_change,     // as the bus's fingerprint asks, and every full_listing_period
    every_period,  // at every look (what the watcher did before it took fingerprints)
};

class device_watcher {
public:
    using listener = std::function<void(const std::vector<listed_device>&)>;
    explicit device_watcher(listener on_listing, listing_rate rate = listing_rate::on_change);
    ~device_watcher();  // stops the thread
    device_watcher(const device_watcher&) = delete;
    device_watcher& operator=(const device_watcher&) = delete;

private:
    void watch();

    listener on_listing_;
    listing_rate rate_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};
