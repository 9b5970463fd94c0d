// The station's way into its audit trail: a change hands its entry over and goes on; one thread
// appends the entries in the order they came. A trail that refuses an entry (a locked file, a
// server away) keeps it and every later one in memory, in order, and is tried again every second,
// so no request waits on the record and no entry is lost while the station runs. A PostgreSQL
// trail keeps what its server can't take in the spool file instead, chained as it will be sent.
// A change that must be written with its entry in one transaction goes through the writer too,
// behind every entry handed over before it: whoever appends holds the trail's lock, so the chain
// has one head.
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
    // Entries handed over and not yet in the record: in memory, and in the trail's spool.
    std::size_t waiting();

    // Makes a change with its entry in one transaction of the change's own: `change` opens it,
    // makes the change, appends `entry` with append_audit_sqlite or append_audit_postgresql (the
    // entry written is given back in `written`) and commits, or rolls it all back and says why.
    // It is given no entry when the station keeps no trail. Every entry handed over before is
    // written first; false with `error`, and `change` not called, when they can't be.
    using entry_change =
        std::function<bool(const audit_event* entry, audit_entry& written, std::string& error)>;
    bool write_with(audit_event event, const entry_change& change, std::string& error);

private:
    void run();
    // Writes what waits, the trail's spool first, until the trail refuses; called with the
    // trail's lock held. False with `error` (and the refused entry's action) on a refusal; true
    // too when entries stay in the spool for a server away.
    bool write_waiting(std::string& error, std::string& refused_action);

    audit_trail* trail_;
    std::mutex& trail_mutex_;  // the trail's connection is one: the listing holds it too
    std::function<void(const std::string&)> say_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<audit_event> queue_;
    bool stopping_ = false;
    std::size_t written_since_refusal_ = 0;
    std::thread thread_;
};
