// The HTTP API: each route translates a request into a call on the station's parts and the result
// into JSON, nothing more. Access (token, Host, Origin, methods) is checked before any route.
#pragma once
#include <atomic>
#include <filesystem>
#include <string>

#include "access.h"
#include "api_caller.h"
#include "bus.h"
#include "events.h"
#include "http_server.h"
#include "job.h"
#include "record.h"

struct api_context {
    std::string station;
    std::string version;
    std::string started_at;  // when this station started, as the rows give times: its session
    std::filesystem::path traces;
    access_rules access;
    record_store* record = nullptr;
    firmware_store* firmware = nullptr;
    units* unit_table = nullptr;
    order_store* orders = nullptr;
    order_files* order_folder = nullptr;
    event_hub* events = nullptr;
    user_directory* users = nullptr;    // none without --users
    session_table* sessions = nullptr;  // none without --users
    station_audit* audit = nullptr;
    bool tls = false;
    bool webhooks = false;   // --webhook given: /api/status tells of the outbox
    std::string public_url;  // where a label's QR code sends a scanner: BASE/runs/ID
    // Sign-ins waiting for a worker or checked on one: each takes a tenth of a second of
    // Argon2id, so that beyond a few at once they are refused on the loop, and a flood of them
    // leaves the workers and their queue to the callers known already.
    std::atomic<std::size_t> sign_ins{0};
};

// The station's routes and checks, for its HTTP server; `context` must outlive them.
http_handlers api_handlers(api_context& context);
