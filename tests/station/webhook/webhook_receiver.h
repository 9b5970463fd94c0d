// A real receiver for the webhook tests: a cpp-httplib server on 127.0.0.1 (HTTP, or HTTPS with
// a certificate given), that keeps every request it got and answers as the test says.
#pragma once
#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct received_request {
    std::string delivery;   // X-Flashlink-Delivery
    std::string signature;  // X-Flashlink-Signature
    std::string content_type;
    std::string path;
    std::string body;
};

class webhook_receiver_server {
public:
    // The status to answer a delivery's request with; `seen` counts its requests, this one
    // included (1 for the first).
    using answer_rule = std::function<int(const std::string& delivery, int seen)>;

    // Starts on a free port; with `cert` and `key`, over HTTPS.
    explicit webhook_receiver_server(answer_rule rule = {}, std::filesystem::path cert = {},
                                     std::filesystem::path key = {});
    ~webhook_receiver_server();

    int port() const { return port_; }
    std::string url(const std::string& path = "/hooks/runs") const;
    // Stops answering (connections are refused), then starts again on the same port.
    void go_down();
    void come_back();
    // Every request received so far, in order.
    std::vector<received_request> requests();
    // Waits until `count` requests came (false after a minute: the test then fails).
    bool wait_for_requests(std::size_t count);
    // Lets every request that the rule holds (a status of 0) be answered 200.
    void release();

private:
    void start(int port);
    void stop();

    answer_rule rule_;
    std::filesystem::path cert_;
    std::filesystem::path key_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<received_request> requests_;
    bool released_ = false;
};
