// The station's way into its audit trail: a change hands its entry over and goes on; one thread
// appends the entries in the order they came. A trail that refuses an entry (a locked file, a
// server away) keeps it and every later one in memory, in order, and is tried again every second,
// so no request waits on the record and no entry is lost while the station runs.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "audit.h"

class audit_writer {
public:
    // `trail` may be null: the station has none, and entries handed over are dropped. `say` hears
    // one line when the trail starts refusing, and one when the kept entries are written.
    audit_writer(audit_trail* trail, std::mutex& trail_mutex,
                 std::function<void(const std::string&)> say);
    // Writes what waits (trying for a few seconds), says what could not be written, and stops.
    ~audit_writer();
    audit_writer(const audit_writer&) = delete;
    audit_writer& operator=(const audit_writer&) = delete;

    // Queues the event, stamped now when it has no time yet.
    void submit(audit_event event);
    // Entries handed over and not yet in the trail.
    std::size_t waiting();

private:
    void run();

    audit_trail* trail_;
    std::mutex& trail_mutex_;  // the trail's connection is one: the listing holds it too
    std::function<void(const std::string&)> say_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<audit_event> queue_;
    bool stopping_ = false;
    std::thread thread_;
};
