/*
 * Runs a cpp-httplib server on a thread of its own and notes each POST before it asks the rule for
 * a status. The handler, the waiting test and release() share the request list and the released
 * flag under one mutex and one condition variable. The port outlives a stop, so the server can go
 * away and come back under the same URL.
 */
#include "webhook_receiver.h"

#include <chrono>

using namespace std::chrono_literals;

namespace {
constexpr auto patience = 60s;
}

webhook_receiver_server::webhook_receiver_server(answer_rule rule, std::filesystem::path cert,
                                                 std::filesystem::path key)
    : rule_(std::move(rule)), cert_(std::move(cert)), key_(std::move(key)) {
    start(0);
}

webhook_receiver_server::~webhook_receiver_server() {
    // Must come before stop(): a held handler would keep the server's thread from ending, and the
    // join would wait for ever.
    release();
    stop();
}

std::string webhook_receiver_server::url(const std::string& path) const {
    return std::string(cert_.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_) +
           path;
}

void webhook_receiver_server::start(int port) {
    if (cert_.empty()) {
        server_ = std::make_unique<httplib::Server>();
    } else {
        server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    }
    server_->Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
        std::unique_lock lock(mutex_);
        const std::string delivery = request.get_header_value("X-Flashlink-Delivery");
        requests_.push_back(received_request{
            delivery, request.get_header_value("X-Flashlink-Signature"),
            request.get_header_value("Content-Type"), request.target, request.body});
        int seen = 0;
        // The new request is already in the list, so a first request gives 1 and its repeat 2.
        for (const received_request& one : requests_)
            seen += one.delivery == delivery ? 1 : 0;
        changed_.notify_all();
        // The rule runs with mutex_ held, so it must not call requests() or release().
        int status = rule_ ? rule_(delivery, seen) : 200;
        if (status == 0) {
            // Held: an answer that does not come until the test lets it.
            changed_.wait(lock, [this] { return released_; });
            status = 200;
        }
        response.status = status;
        response.set_content("{}", "application/json");
    });
    bool bound = false;
    if (port == 0) {
        // The port is kept in port_ for url() and for come_back(); a failed bind gives a negative
        // number.
        port_ = server_->bind_to_any_port("127.0.0.1");
        bound = port_ > 0;
    } else {
        bound = server_->bind_to_port("127.0.0.1", port);
    }
    if (!bound) {
        // The test then fails on what never arrives.
        server_.reset();
        return;
    }
    thread_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
    // Stopped before it runs, a server would not hear stop().
    while (!server_->is_running())
        std::this_thread::sleep_for(1ms);
}

void webhook_receiver_server::stop() {
    if (!server_) return;
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

void webhook_receiver_server::go_down() {
    stop();
}

void webhook_receiver_server::come_back() {
    start(port_);
}

std::vector<received_request> webhook_receiver_server::requests() {
    const std::lock_guard lock(mutex_);
    return requests_;
}

bool webhook_receiver_server::wait_for_requests(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return requests_.size() >= count; });
}

void webhook_receiver_server::release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
}
