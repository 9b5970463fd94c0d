// The station's sign of life in the record: written at start and every heartbeat_period while it
// runs, by a thread of its own, so that the line's list of stations tells which are running.
#pragma once
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "record.h"

class heartbeat {
public:
    heartbeat(record_store& record, std::string station, std::string started_at);
    // Stops the thread; the last sign stays, and ages past running_within.
    ~heartbeat();
    heartbeat(const heartbeat&) = delete;
    heartbeat& operator=(const heartbeat&) = delete;

private:
    void beat();

    record_store& record_;
    const std::string station_;
    const std::string started_at_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;  // last: started once the members it uses are there
};
