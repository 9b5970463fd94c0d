// One attempt at one delivery: a signed POST to the receiver, and what its answer means.
#pragma once
#include <httplib.h>

#include <chrono>
#include <string>

#include "webhook_options.h"
#include "webhook_outbox.h"

enum class attempt_result {
    delivered,  // a 2xx answer
    retry,      // no answer, a TLS failure, a 408 or 429, a 5xx or anything else
    refused,    // a 4xx other than 408 and 429: the receiver will never take it
};

struct attempt_outcome {
    attempt_result result = attempt_result::retry;
    std::string text;                         // for a person: "the receiver answered 503", ...
    std::chrono::milliseconds asked_pause{};  // the answer's Retry-After, in seconds, if any
};

struct webhook_timeouts {
    std::chrono::milliseconds connection{5000};
    std::chrono::milliseconds read{10000};
};

// What a status means for a delivery.
attempt_result result_of_status(int status);

// A client for one receiver, kept across attempts. HTTPS checks the receiver's certificate and
// host name against the system's certificate authorities, or `ca_file` where given.
class webhook_sender {
public:
    webhook_sender(const webhook_receiver& receiver, const std::string& secret,
                   const std::string& ca_file, const webhook_timeouts& timeouts);
    attempt_outcome send(const webhook_delivery& delivery);
    // From another thread: cuts an attempt in flight short.
    void stop();

private:
    webhook_receiver receiver_;
    std::string secret_;
    httplib::Client client_;
};
