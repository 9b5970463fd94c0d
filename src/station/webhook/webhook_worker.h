// The delivery worker: one thread per receiver that sends the outbox's deliveries to it one at a
// time, in the order the runs ended, each until the receiver takes it (2xx) or refuses it for
// good (a 4xx other than 408 and 429). A receiver that is down holds back only its own
// deliveries.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "retry_schedule.h"
#include "webhook_options.h"
#include "webhook_outbox.h"
#include "webhook_sender.h"

// Where the worker tells a person what befalls the deliveries: one line each, without the
// program's name.
using webhook_notice = std::function<void(const std::string& line)>;

struct webhook_timing {
    retry_schedule schedule;
    webhook_timeouts timeouts;
    // With nothing to send, how long a thread waits for wake() before it looks again: the outbox
    // may have had no answer (a record that could not be read) when it last looked.
    std::chrono::milliseconds idle_look{10'000};
};

class webhook_worker {
public:
    // Starts one thread per receiver of `settings`; `outbox` must outlive the worker.
    webhook_worker(webhook_outbox& outbox, const webhook_settings& settings, webhook_notice say,
                   const webhook_timing& timing = {});
    ~webhook_worker();
    webhook_worker(const webhook_worker&) = delete;
    webhook_worker& operator=(const webhook_worker&) = delete;

    // A delivery was added to the outbox: the threads look again at once.
    void wake();
    // Ends every thread, an attempt in flight cut short (it is tried again after a restart).
    // Idempotent; the destructor calls it.
    void stop();

private:
    struct lane {
        webhook_receiver receiver;
        std::unique_ptr<webhook_sender> sender;
        bool failing = false;  // the last attempt failed: said once, until one goes through
        bool done = false;     // the thread is out of its loop (under mutex_)
        std::thread thread;
    };

    void run(lane& lane);
    void handle(lane& lane, const webhook_delivery& delivery, const attempt_outcome& outcome);

    webhook_outbox& outbox_;
    webhook_notice say_;
    webhook_timing timing_;
    std::vector<std::unique_ptr<lane>> lanes_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t generation_ = 0;  // counts wake() calls, so that none is missed
    bool stopping_ = false;
};
