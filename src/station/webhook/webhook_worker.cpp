/*
 * Runs one loop per receiver, each on its own thread: fetch the oldest pending delivery, wait
 * until it is due, send it, and record the outcome in the outbox, which decides what the next pass
 * fetches. mutex_ guards stopping_, generation_ and each lane's done flag, and changed_ announces
 * changes to them. Outbox calls, sends and notices run with the mutex released, so a slow receiver
 * blocks neither wake() nor the other lanes. stop() raises the flag first, then cuts and joins
 * lane by lane.
 */
#include "webhook_worker.h"

#include <algorithm>

namespace {
// How often stop() cuts a thread's attempt short until the thread is out.
constexpr auto stop_look = std::chrono::milliseconds(20);

std::string seconds_text(std::chrono::milliseconds pause) {
    // Rounds down but never below one: 1500 ms and 200 ms both read "1 s".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pause).count();
    return std::to_string(std::max<long long>(seconds, 1)) + " s";
}
}  // namespace

webhook_worker::webhook_worker(webhook_outbox& outbox, const webhook_settings& settings,
                               webhook_notice say, const webhook_timing& timing)
    : outbox_(outbox), say_(std::move(say)), timing_(timing) {
    for (const webhook_receiver& receiver : settings.receivers) {
        auto one = std::make_unique<lane>();
        one->receiver = receiver;
        one->sender = std::make_unique<webhook_sender>(receiver, settings.secret, settings.ca_file,
                                                       timing_.timeouts);
        lanes_.push_back(std::move(one));
    }
    // Every lane is made before any thread starts: stop() may then walk them all.
    for (const auto& one : lanes_)
        one->thread = std::thread([this, &one = *one] {
            run(one);
            // Set under the mutex so that stop(), which tests done under the same mutex, can't
            // miss the change.
            const std::lock_guard lock(mutex_);
            one.done = true;
            changed_.notify_all();
        });
}

webhook_worker::~webhook_worker() {
    stop();
}

void webhook_worker::wake() {
    const std::lock_guard lock(mutex_);
    ++generation_;
    changed_.notify_all();
}

void webhook_worker::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    for (const auto& one : lanes_) {
        // A thread already joined is skipped, which makes a second stop() harmless.
        if (!one->thread.joinable()) continue;
        // Cut short again until the thread is out: an attempt may begin just after a cut.
        std::unique_lock lock(mutex_);
        while (!one->done) {
            // The lane's thread needs mutex_ to see stopping_ and to set done, so the lock is not
            // held during the cut.
            lock.unlock();
            one->sender->stop();
            lock.lock();
            changed_.wait_for(lock, stop_look, [&] { return one->done; });
        }
        lock.unlock();
        one->thread.join();
    }
}

void webhook_worker::run(lane& lane) {
    const std::string& url = lane.receiver.url;
    while (true) {
        std::uint64_t seen = 0;
        {
            const std::lock_guard lock(mutex_);
            if (stopping_) return;
            // Read before the outbox is asked: a wake() that falls between the two makes `woken`
            // true at once, and the new delivery does not wait out idle_look.
            seen = generation_;
        }
        const std::optional<webhook_delivery> delivery = outbox_.next_pending(url);
        const auto woken = [&] { return stopping_ || generation_ != seen; };
        if (!delivery) {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, timing_.idle_look, woken);
            continue;
        }
        const webhook_clock::time_point now = webhook_clock::now();
        if (delivery->next_attempt > now) {
            std::unique_lock lock(mutex_);
            // A wake() may end this wait early; the loop then fetches again and waits for whatever
            // time is left.
            changed_.wait_for(lock, delivery->next_attempt - now, woken);
            continue;
        }
        {
            const std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        const attempt_outcome outcome = lane.sender->send(*delivery);
        {
            // An attempt that stop() cut short says nothing of the receiver.
            const std::lock_guard lock(mutex_);
            // A delivery that was taken is still recorded while stopping, or it would be sent
            // again after a restart.
            if (stopping_ && outcome.result != attempt_result::delivered) return;
        }
        handle(lane, *delivery, outcome);
    }
}

void webhook_worker::handle(lane& lane, const webhook_delivery& delivery,
                            const attempt_outcome& outcome) {
    const std::string& url = lane.receiver.url;
    const std::string who = "webhook " + receiver_label(url) + ": ";
    switch (outcome.result) {
        case attempt_result::delivered:
            outbox_.mark_delivered(url, delivery.id);
            // Only the lane's own thread touches `failing`, so it needs no lock. The stored count
            // holds failures only: with 2 of them, the text says 3 attempts.
            if (lane.failing)
                say_(who + "delivering again, delivery " + delivery.id + " taken after " +
                     std::to_string(delivery.attempts + 1) + " attempts");
            lane.failing = false;
            return;
        case attempt_result::refused:
            outbox_.mark_given_up(url, delivery.id, outcome.text);
            say_(who + "delivery " + delivery.id + " given up: " + outcome.text +
                 ", which is not retried");
            return;
        case attempt_result::retry: {
            const int attempts = delivery.attempts + 1;
            const std::chrono::milliseconds pause =
                retry_pause(timing_.schedule, attempts, outcome.asked_pause);
            // The pause counts from the end of the failed attempt, so a long timeout does not use
            // it up.
            outbox_.record_attempt(url, delivery.id, attempts, webhook_clock::now() + pause,
                                   outcome.text);
            if (!lane.failing)
                say_(who + "delivery " + delivery.id + " not taken (" + outcome.text +
                     "); trying again, after pauses growing to " +
                     seconds_text(timing_.schedule.cap) + ", until it is");
            lane.failing = true;
            return;
        }
    }
}
