// The station's HTTP server as a factory network meets it: a port already taken, requests naming
// another host, uploads of any content type, silent sockets and many open pages, requests made
// to take memory, and requests whose length is said twice.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "process_stats.h"
#include "station_fixture.h"

namespace {
// Growth of the station's peak memory that a refused request may cause at most: far below what
// reading a whole 64 MiB header or parsing 16 MiB of nesting takes. Under ThreadSanitizer every
// byte the station touches has four of shadow memory beside it.
#if defined(__SANITIZE_THREAD__)
constexpr std::uint64_t memory_bound_kib = 5 * 100 * 1024;
#else
constexpr std::uint64_t memory_bound_kib = 100 * 1024;
#endif

struct socket_closer {
    std::vector<int> fds;
    ~socket_closer() {
        for (const int fd : fds)
            ::close(fd);
    }
};

// Opens an event stream on a raw socket and reads until its first event: the socket, or -1 when
// the stream did not start within `timeout`.
int open_event_stream(int port, std::chrono::milliseconds timeout) {
    const int fd = connect_to(port);
    if (fd < 0) return -1;
    const std::string request =
        "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    std::string answer;
    const auto until = child_clock::now() + timeout;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size()))
        read_answer(fd, answer, until, "event: units\n");
    if (answer_status(answer) == 200 && answer.find("event: units\n") != std::string::npos)
        return fd;
    ::close(fd);
    return -1;
}

std::string host_line(int port) {
    return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
}
}  // namespace

TEST_F(station_e2e, a_second_station_on_a_taken_port_exits_1_with_the_reason) {
    start_station();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    child_process second = start_process({station_path(), "--listen", address, "--data",
                                          (scratch / "second").string(), "--station", "bench-2"},
                                         sim_child_environment(*host), child_errors::captured);
    EXPECT_EQ(wait_exit(second, 20s), std::optional<int>(1)) << second.output;
    EXPECT_NE(second.errors.find("flashlink_station: cannot listen on " + address +
                                 ": Address already in use\n"),
              std::string::npos)
        << second.errors;
    EXPECT_EQ(second.output, "");
    // The first still answers every request.
    EXPECT_EQ(get_json("/api/status")["station"], "bench-1");
}

struct named_host_case {
    std::string method;
    std::string path;
    std::string host;  // "" for the station's own, as the client names it
    int status = 0;
};

TEST_F(station_e2e, answers_only_requests_that_name_one_of_its_hosts) {
    start_station();
    const std::string foreign = "evil.example:" + std::to_string(port);
    const std::vector<named_host_case> table{
        {"GET", "/api/status", "", 200},
        {"GET", "/api/status", foreign, 403},
        {"GET", "/api/runs", foreign, 403},
        {"HEAD", "/api/units", foreign, 403},
        {"GET", "/", "", 200},
        {"GET", "/", foreign, 403},
        {"GET", "/app.js", foreign, 403},
        {"GET", "/api/events", foreign, 403},
        {"GET", "/api/status", "localhost:" + std::to_string(port), 200},
        // Without its port a Host names port 80, where this station does not listen.
        {"GET", "/api/status", "127.0.0.1", 403},
    };
    for (const named_host_case& one : table) {
        httplib::Headers named;
        if (!one.host.empty()) named.emplace("Host", one.host);
        const httplib::Result result = one.method == "HEAD" ? client->Head(one.path.c_str(), named)
                                                            : client->Get(one.path.c_str(), named);
        const std::string what = one.method + " " + one.path + " Host " + one.host;
        ASSERT_TRUE(result) << what;
        EXPECT_EQ(result->status, one.status) << what << ": " << result->body;
        if (one.status == 403 && one.method != "HEAD") {
            const json body = json::parse(result->body, nullptr, false);
            EXPECT_TRUE(body.is_object() && body["error"].is_string()) << what << result->body;
        }
    }
}

TEST_F(station_e2e, takes_an_upload_as_the_raw_body_whatever_its_content_type) {
    start_station();
    // Far above the 8 KiB a form body was once held to.
    const std::string hex = test_image_hex();
    ASSERT_GT(hex.size(), 40u * 1024);
    for (const std::string content_type :
         {"", "application/octet-stream", "application/x-www-form-urlencoded", "text/plain",
          "multipart/form-data; boundary=xyz"}) {
        const httplib::Result result =
            client->Post("/api/firmware?name=app.hex", hex, content_type.c_str());
        ASSERT_TRUE(result) << content_type;
        EXPECT_EQ(result->status, 200) << content_type << ": " << result->body;
        EXPECT_EQ(json::parse(result->body, nullptr, false)["sha256"], sha256_of(hex))
            << content_type;
    }
}

// An upload is a file, not JSON: whatever brackets its bytes hold (a binary data file has them
// by chance), it is never refused as JSON nested too deeply.
TEST_F(station_e2e, takes_a_data_file_whatever_brackets_its_bytes_hold) {
    start_station();
    std::string bytes(100, '{');
    bytes += std::string(100, '[') + "\"" + std::string(100, '{');
    for (int i = 0; i < 4096; ++i)
        bytes += static_cast<char>((i * 167 + 13) % 256);
    for (const std::string& data : {std::string(100, '{'), bytes}) {
        const httplib::Result result =
            client->Post("/api/data?name=cal.bin", data, "application/octet-stream");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200) << result->body;
        EXPECT_EQ(json::parse(result->body, nullptr, false)["sha256"], sha256_of(data))
            << result->body;
    }
}

TEST_F(station_e2e, silent_sockets_and_open_event_streams_leave_the_api_answering) {
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(sim_plug(*host, sim_setup(sim_mode::bootloader)), i);
    start_station();
    const httplib::Result upload =
        client->Post("/api/firmware?name=app.hex", test_image_hex(), "application/octet-stream");
    ASSERT_TRUE(upload);
    ASSERT_EQ(upload->status, 200) << upload->body;

    socket_closer held;
    for (int i = 0; i < 100; ++i) {
        const int stream = open_event_stream(port, 5s);
        ASSERT_GE(stream, 0) << "event stream " << i << " did not start";
        held.fds.push_back(stream);
    }
    // Sockets that connect and send nothing, as a scanner or a stuck client leaves them.
    for (int i = 0; i < 200; ++i) {
        const int silent = connect_to(port);
        ASSERT_GE(silent, 0);
        held.fds.push_back(silent);
    }
    // A client timeout of a few seconds is the failure signal: the API must still answer.
    client->set_read_timeout(5, 0);
    const httplib::Result status = client->Get("/api/status");
    ASSERT_TRUE(status) << "no answer while 100 streams and 200 silent sockets are open";
    EXPECT_EQ(status->status, 200);

    const httplib::Result on = client->Post("/api/auto", R"({"on": true})", "application/json");
    ASSERT_TRUE(on);
    EXPECT_EQ(on->status, 200);
    const json rows = wait_for_rows("passed", 4, 90s);
    EXPECT_EQ(rows.size(), 4u) << rows.dump(1);
    EXPECT_EQ(get_json("/api/status")["passed"], 4);
}

TEST_F(station_e2e, refuses_event_streams_beyond_its_limit_and_takes_one_when_a_page_leaves) {
    environment = {"FLASHLINK_STATION_MAX_EVENT_STREAMS=3"};
    start_station();
    socket_closer held;
    for (int i = 0; i < 3; ++i) {
        const int stream = open_event_stream(port, 5s);
        ASSERT_GE(stream, 0) << i;
        held.fds.push_back(stream);
    }
    const std::string refused = raw_exchange(
        port, "GET /api/events HTTP/1.1\r\n" + host_line(port) + "Connection: close\r\n\r\n", 5s);
    EXPECT_EQ(answer_status(refused), 503) << refused;
    const json body = json::parse(refused.substr(refused.find("\r\n\r\n") + 4), nullptr, false);
    EXPECT_TRUE(body.is_object() && body["error"].is_string() &&
                body["error"].get<std::string>().find("event streams") != std::string::npos)
        << refused;
    // The API itself is no stream: it still answers.
    EXPECT_EQ(get_json("/api/status")["station"], "bench-1");

    // A page that leaves gives its place to the next.
    ::close(held.fds.back());
    held.fds.pop_back();
    int next = -1;
    EXPECT_TRUE(eventually([&] { return (next = open_event_stream(port, 2s)) >= 0; }, 20s));
    if (next >= 0) held.fds.push_back(next);
}

TEST_F(station_e2e, closes_connections_beyond_its_limit_and_serves_again_when_they_go) {
    environment = {"FLASHLINK_STATION_MAX_CONNECTIONS=10"};
    start_station();
    const std::optional<std::size_t> idle_fds = process_fd_count(station.pid);
    ASSERT_TRUE(idle_fds);
    socket_closer held;
    for (int i = 0; i < 10; ++i) {
        const int silent = connect_to(port);
        ASSERT_GE(silent, 0);
        held.fds.push_back(silent);
    }
    // The station has taken them all in before the next one comes.
    ASSERT_TRUE(eventually(
        [&] {
            const auto fds = process_fd_count(station.pid);
            return fds && *fds >= *idle_fds + 10;
        },
        5s));
    const std::string request =
        "GET /api/status HTTP/1.1\r\n" + host_line(port) + "Connection: close\r\n\r\n";
    // The eleventh is closed without an answer, at once.
    EXPECT_EQ(raw_exchange(port, request, 3s), "");
    for (const int fd : held.fds)
        ::close(fd);
    held.fds.clear();
    std::string answer;
    EXPECT_TRUE(eventually(
        [&] { return answer_status(answer = raw_exchange(port, request, 3s)) == 200; }, 10s))
        << answer;
}

TEST_F(station_e2e, refuses_requests_made_to_take_memory_and_stays_small) {
    start_station();
    const std::optional<std::uint64_t> before = process_status_kib(station.pid, "VmHWM");
    ASSERT_TRUE(before);

    const std::string huge_header = "GET /api/status HTTP/1.1\r\n" + host_line(port) +
                                    "X-Filler: " + std::string(64 * 1024 * 1024, 'a') + "\r\n\r\n";
    const std::string header_answer = raw_exchange(port, huge_header);
    const int header_status = answer_status(header_answer);
    EXPECT_TRUE(header_status == 400 || header_status == 413 || header_status == 431)
        << header_answer.substr(0, 200);

    // Nesting: within the body limit but too deep to parse, and a body over the limit of the
    // API's small bodies (uploads excepted).
    const auto post_program = [&](const std::string& body) {
        return raw_exchange(port, "POST /api/program HTTP/1.1\r\n" + host_line(port) +
                                      "Content-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) +
                                      "\r\nConnection: close\r\n\r\n" + body);
    };
    const std::string deep = post_program(std::string(60000, '['));
    EXPECT_EQ(answer_status(deep), 400) << deep.substr(0, 300);
    EXPECT_NE(deep.find("nested too deeply"), std::string::npos) << deep.substr(0, 300);
    const std::string just_deep = post_program(std::string(65, '[') + std::string(65, ']'));
    EXPECT_EQ(answer_status(just_deep), 400) << just_deep;
    EXPECT_NE(just_deep.find("nested too deeply"), std::string::npos) << just_deep;
    const std::string large = post_program(std::string(16 * 1024 * 1024, '['));
    EXPECT_EQ(answer_status(large), 413) << large.substr(0, 300);
    EXPECT_NE(large.find("the body is too large"), std::string::npos) << large.substr(0, 300);
    // Nesting in a string is no nesting.
    const httplib::Result in_string =
        client->Post("/api/auto", R"({"on": false, "x": ")" + std::string(1000, '[') + "\"}",
                     "application/json");
    ASSERT_TRUE(in_string);
    EXPECT_EQ(in_string->status, 200) << in_string->body;

    const std::optional<std::uint64_t> after = process_status_kib(station.pid, "VmHWM");
    ASSERT_TRUE(after);
    EXPECT_LT(*after - *before, memory_bound_kib)
        << "peak memory grew from " << *before << " KiB to " << *after << " KiB";
    EXPECT_EQ(get_json("/api/status")["station"], "bench-1");
}

TEST_F(station_e2e, refuses_a_request_whose_length_is_given_twice) {
    start_station();
    const std::string body = R"({"on": true})";
    const std::string start =
        "POST /api/auto HTTP/1.1\r\n" + host_line(port) + "Content-Type: application/json\r\n";
    const std::vector<std::pair<std::string, std::string>> table{
        {"two different Content-Length",
         start + "Content-Length: 12\r\nContent-Length: 5\r\n\r\n" + body},
        {"Content-Length and Transfer-Encoding",
         start + "Content-Length: 12\r\nTransfer-Encoding: chunked\r\n\r\nc\r\n" + body +
             "\r\n0\r\n\r\n"},
        {"Transfer-Encoding and Content-Length",
         start + "Transfer-Encoding: chunked\r\nContent-Length: 17\r\n\r\nc\r\n" + body +
             "\r\n0\r\n\r\n"},
    };
    for (const auto& [what, request] : table) {
        const std::string answer = raw_exchange(port, request, 5s);
        EXPECT_EQ(answer_status(answer), 400) << what << ": " << answer;
    }
    // None of them switched auto mode on; the same request said once is taken.
    EXPECT_EQ(get_json("/api/status")["auto"], false);
    const std::string once =
        raw_exchange(port, start + "Content-Length: 12\r\nConnection: close\r\n\r\n" + body, 5s);
    EXPECT_EQ(answer_status(once), 200) << once;
    EXPECT_EQ(get_json("/api/status")["auto"], true);
}

// A length that is not plain digits is one the HTTP library reads and a proxy in front may not:
// refused, as a length given twice is.
TEST_F(station_e2e, refuses_a_content_length_that_is_not_plain_digits) {
    start_station();
    const std::string body = R"({"on": true})";
    const auto auto_on = [&](const std::string& length) {
        return raw_exchange(port,
                            "POST /api/auto HTTP/1.1\r\n" + host_line(port) +
                                "Content-Type: application/json\r\nContent-Length: " + length +
                                "\r\nConnection: close\r\n\r\n" + body,
                            5s);
    };
    const std::string signed_length = auto_on("+12");
    EXPECT_EQ(answer_status(signed_length), 400) << signed_length;
    EXPECT_NE(signed_length.find("the request's Content-Length is not a number of bytes"),
              std::string::npos)
        << signed_length;
    EXPECT_EQ(get_json("/api/status")["auto"], false);
    // Digits with a leading zero are still a number of bytes.
    const std::string zero_first = auto_on("012");
    EXPECT_EQ(answer_status(zero_first), 200) << zero_first;
    EXPECT_EQ(get_json("/api/status")["auto"], true);
}

// A Host is one of the station's only when nothing else in the request names another site: not
// an absolute-form target (which a server reads in place of the Host), not a second Host or
// Origin that a proxy in front may read instead of the first.
TEST_F(station_e2e, refuses_a_request_that_names_another_site_in_its_target_or_twice) {
    start_station();
    const std::string here = "127.0.0.1:" + std::to_string(port);
    const std::string foreign = "evil.example:" + std::to_string(port);
    const std::string end = "Connection: close\r\n\r\n";
    const std::string body = R"({"on": true})";
    const std::string auto_on = "POST /api/auto HTTP/1.1\r\n" + host_line(port) +
                                "Content-Type: application/json\r\nContent-Length: 12\r\n";
    struct site_case {
        std::string what;
        std::string request;
        int status;
    };
    const std::vector<site_case> table{
        {"a target naming another site",
         "GET http://" + foreign + "/api/status HTTP/1.1\r\n" + host_line(port) + end, 403},
        {"a target naming another port",
         "GET http://127.0.0.1:1/api/status HTTP/1.1\r\n" + host_line(port) + end, 403},
        {"a target naming this station",
         "GET http://" + here + "/api/status HTTP/1.1\r\n" + host_line(port) + end, 200},
        {"Host twice, this station's first",
         "GET /api/status HTTP/1.1\r\n" + host_line(port) + "Host: " + foreign + "\r\n" + end, 400},
        {"Host twice, another site's first",
         "GET /api/status HTTP/1.1\r\nHost: " + foreign + "\r\n" + host_line(port) + end, 400},
        {"Origin twice, this station's first",
         auto_on + "Origin: http://" + here + "\r\nOrigin: http://" + foreign + "\r\n" + end + body,
         403},
        {"a change whose target names another site",
         "POST http://" + foreign + "/api/auto HTTP/1.1\r\n" + host_line(port) +
             "Content-Type: application/json\r\nContent-Length: 12\r\n" + end + body,
         403},
    };
    for (const site_case& one : table) {
        const std::string answer = raw_exchange(port, one.request, 5s);
        EXPECT_EQ(answer_status(answer), one.status) << one.what << ": " << answer;
    }
    // No refused change was made; the same change said once, with its Origin, is taken.
    EXPECT_EQ(get_json("/api/status")["auto"], false);
    const std::string once =
        raw_exchange(port, auto_on + "Origin: http://" + here + "\r\n" + end + body, 5s);
    EXPECT_EQ(answer_status(once), 200) << once;
    EXPECT_EQ(get_json("/api/status")["auto"], true);
}

TEST_F(station_e2e, reads_every_query_parameter_as_given_whatever_else_the_query_holds) {
    start_station();
    // Sent as written, no client's encoding between: the status and the body of GET `target`.
    const auto exchange = [&](const std::string& target) {
        const std::string answer =
            raw_exchange(port, "GET " + target + " HTTP/1.1\r\n" + host_line(port) +
                                   "Connection: close\r\n\r\n");
        const std::size_t body = answer.find("\r\n\r\n");
        return std::pair{answer_status(answer),
                         body == std::string::npos ? std::string() : answer.substr(body + 4)};
    };
    // A word without '=' beside the filters, a %00 inside one: each filter is taken as asked,
    // never dropped nor cut.
    struct query_case {
        std::string query;
        std::string station;
    };
    for (const query_case& one :
         {query_case{"station=nobody", "nobody"}, query_case{"x&station=nobody", "nobody"},
          query_case{"station=nobody&x&", "nobody"}, query_case{"=y&station=a+b%2B", "a b+"},
          query_case{"station=SIM1%00junk", std::string("SIM1\0junk", 9)}}) {
        const auto [status, body] = exchange("/api/yield?" + one.query);
        ASSERT_EQ(status, 200) << one.query << ": " << body;
        EXPECT_EQ(json::parse(body)["station"], one.station) << one.query;
    }
    // A limit out of range is refused, a word without '=' before it or not.
    for (const std::string query : {"limit=0", "x&limit=0"})
        EXPECT_EQ(exchange("/api/runs?" + query).first, 400) << query;
}
