// Webhooks: the signature against a published vector, the retry schedule, the options, and the
// worker against real receivers on 127.0.0.1 (HTTP, and HTTPS with certificates made here) that
// go down, refuse, ask for patience or hold an answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "memory_outbox.h"
#include "record.h"
#include "retry_schedule.h"
#include "scratch_files.h"
#include "station_checks.h"
#include "test_certificate.h"
#include "webhook_options.h"
#include "webhook_receiver.h"
#include "webhook_sender.h"
#include "webhook_signature.h"
#include "webhook_worker.h"

using namespace std::chrono_literals;

namespace {

// The longest a test waits for the worker, not a time it is expected to take.
constexpr auto patience = 60s;
const std::string secret = "s3cret shared with the receivers";

// Pauses short enough for a test; no assertion is about time.
webhook_timing quick_timing() {
    // With these values the pauses run 5, 10, 20 and then 40 ms, so several failures fit in a
    // fraction of a second.
    webhook_timing timing;
    timing.schedule.first = 5ms;
    timing.schedule.cap = 40ms;
    timing.timeouts.connection = 5s;
    timing.timeouts.read = 10s;
    return timing;
}

webhook_settings settings_for(const std::vector<std::string>& urls, const std::string& ca = "") {
    webhook_settings settings;
    for (const std::string& url : urls) {
        webhook_receiver receiver;
        // An empty text means the URL was read. A mistake fails the test but does not end it here.
        EXPECT_EQ(read_webhook_url(url, receiver), "") << url;
        settings.receivers.push_back(receiver);
    }
    // The same secret that expect_signed_and_stable() signs with; the two must agree.
    settings.secret = secret;
    settings.ca_file = ca;
    return settings;
}

// The lines the worker said, kept for the test.
class said_lines {
public:
    webhook_notice notice() {
        // The function keeps a pointer to this object, so a said_lines has to outlive the worker
        // it is given to. The tests declare it before the worker, which is therefore destroyed
        // first.
        return [this](const std::string& line) {
            const std::lock_guard lock(mutex_);
            lines_.push_back(line);
        };
    }
    std::vector<std::string> lines() {
        const std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t count(const std::string& part) {
        // Works on a copy: lines() takes the lock itself, and the mutex cannot be locked twice by
        // one thread. A line counts once, however often it holds the part.
        const std::vector<std::string> all = lines();
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(),
            [&](const std::string& line) { return line.find(part) != std::string::npos; }));
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A finished run's row as the record gives it, its texts a unit's (not all of them UTF-8).
std::string run_body(int number) {
    // The same number has to give the same text each time, as the tests call this once for the
    // outbox and again for the expected body.
    run_row row;
    row.id = "run-" + std::to_string(number);
    row.station = "line-1";
    row.port = "1-3.2";
    // The quote would end a JSON string if it were not escaped, and the byte 0xFF is not valid in
    // UTF-8 at all, so the serial puts run_json() to the test.
    row.serial = "SIM000" + std::to_string(number) + "\"<&>\xff";
    row.product_id = 0xF373;
    row.result = std::string(result_failed);
    row.step = "Vrf";
    row.reason = "unplugged during Vrf";
    row.started_at = "2027-01-02T08:00:00Z";
    row.finished_at = "2027-01-02T08:01:00Z";
    return run_json(row);
}

// The ids in the order the receiver got them, a repeat of the one just before dropped: what a
// receiver that drops repeats by their id sees.
std::vector<std::string> ids_in_order(const std::vector<received_request>& requests) {
    // For example d1, d2, d2, d3 gives d1, d2, d3, while d1, d2, d1 stays as it is: a delivery
    // that comes again after a later one still shows as out of order.
    std::vector<std::string> ids;
    for (const received_request& one : requests)
        if (ids.empty() || ids.back() != one.delivery) ids.push_back(one.delivery);
    return ids;
}

// Every request signed with the secret over its own body, as JSON, to the receiver's path, and
// the same body each time a delivery id came again.
void expect_signed_and_stable(const std::vector<received_request>& requests,
                              const std::map<std::string, std::string>& bodies) {
    for (const received_request& one : requests) {
        // Computed over the bytes that arrived, so a body changed after signing would not match.
        EXPECT_EQ(one.signature, webhook_signature(secret, one.body)) << one.delivery;
        EXPECT_EQ(one.content_type, "application/json");
        // The default path of webhook_receiver_server::url(), so this check fits only receivers
        // addressed without another path or a query.
        EXPECT_EQ(one.path, "/hooks/runs");
        // Ends this helper at the first unknown id, since at() below would throw; the calling test
        // goes on.
        ASSERT_TRUE(bodies.contains(one.delivery)) << one.delivery;
        EXPECT_EQ(one.body, bodies.at(one.delivery)) << one.delivery;
    }
}

// A receiver on 127.0.0.1 that reads each request, answers 200 with a body of `length` bytes
// sent `piece` bytes at a time with `pause` between them, and notes whether the station hung up
// before the whole body was sent.
class body_sender {
public:
    body_sender(std::size_t length, std::size_t piece, std::chrono::milliseconds pause)
        : length_(length), piece_(piece), pause_(pause) {
        // The address leaves the port at 0, so the system picks a free one, and getsockname()
        // reads back which. Listening starts before the constructor returns, so a client can
        // connect at once, even before the thread reaches accept().
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            ADD_FAILURE() << "no listening socket";
        port_ = ntohs(address.sin_port);
        // Started last, because serve() uses the listener and the other members from its first
        // step.
        thread_ = std::thread([this] { serve(); });
    }
    ~body_sender() {
        // The flag is set first, so that an answer still being sent ends at its next piece.
        // shutdown() then wakes a thread that sits in accept(), which closing the descriptor alone
        // need not do. The join comes before the members go away, since the thread uses them.
        quitting_ = true;
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hooks/runs"; }
    // Answers begun, and those the station hung up on before their end.
    int answers() const { return answers_; }
    int cut_short() const { return cut_short_; }

private:
    // Serves one connection at a time and closes it after a single answer. A client that read a
    // slow body to its end would therefore also hold up its own next request.
    void serve() {
        while (!quitting_) {
            const int connection = accept(listener_, nullptr, nullptr);
            if (connection < 0) return;
            answer(connection);
            close(connection);
        }
    }
    void answer(int connection) {
        // The request: headers and a body of Content-Length bytes.
        std::string request;
        char buffer[4096];
        std::size_t end = std::string::npos;
        // A request may arrive in several parts, so the text is gathered until the blank line that
        // ends the headers is in it. A peer that hangs up before then is not counted as an answer.
        while ((end = request.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        const std::size_t at = request.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul() stops at the line's end. Without the
        // header the body counts as empty.
        const std::size_t body = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
        // end is where the blank line's four bytes start: with end at 200 and a body of 50 bytes,
        // reading goes on until 254 bytes are there.
        while (request.size() < end + 4 + body) {
            const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        // Counted before the first byte goes out, so answers() includes an answer that is still
        // being sent.
        ++answers_;
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                 std::to_string(length_) + "\r\n\r\n";
        const std::string piece(piece_, 'x');
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole test program.
        bool sent = send(connection, head.data(), head.size(), MSG_NOSIGNAL) > 0;
        // The last piece is cut to what is left of length_. The system buffers what is sent, so
        // some sends can still succeed after the peer has hung up; the failure shows on a later
        // one.
        for (std::size_t done = 0; sent && done < length_ && !quitting_; done += piece_) {
            sent =
                send(connection, piece.data(), std::min(piece_, length_ - done), MSG_NOSIGNAL) > 0;
            std::this_thread::sleep_for(pause_);
        }
        // sent is false only when a send failed. Reaching the full length, or leaving the loop
        // because of quitting_, does not count as cut short.
        if (!sent) ++cut_short_;
    }

    std::size_t length_;
    std::size_t piece_;
    std::chrono::milliseconds pause_;
    int listener_ = -1;
    int port_ = 0;
    // Atomic, as the test's thread and the serving thread both use these three without a lock.
    std::atomic<bool> quitting_{false};
    std::atomic<int> answers_{0};
    std::atomic<int> cut_short_{0};
    std::thread thread_;
};

}  // namespace

// The expected texts fix the whole format: the prefix "sha256=" and then the digest as 64
// lower-case hex digits. A receiver compares this text, so a change of case or prefix would break
// it as surely as a wrong hash.
TEST(webhook_signature, is_hmac_sha256_of_the_body_as_rfc_4231_gives_it) {
    // RFC 4231, test case 2.
    EXPECT_EQ(webhook_signature("Jefe", "what do ya want for nothing?"),
              "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // Test case 1: a key of twenty 0x0b bytes.
    EXPECT_EQ(webhook_signature(std::string(20, '\x0b'), "Hi There"),
              "sha256=b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    // A single character more in the body has to give another signature.
    EXPECT_NE(webhook_signature("Jefe", "what do ya want for nothing?!"),
              webhook_signature("Jefe", "what do ya want for nothing?"));
}

TEST(webhook_retry_schedule, doubles_from_the_first_pause_up_to_the_cap) {
    // The pause after the n-th failure is the first pause doubled n - 1 times: the ninth gives 1 s
    // * 256 = 256 s, and the tenth would give 512 s, so the cap of 300 s holds. A million failures
    // check that the doubling does not overflow on the way to the cap.
    const retry_schedule schedule;  // 1 s doubling, 5 minutes at most
    const std::vector<std::tuple<int, std::chrono::milliseconds, std::chrono::milliseconds>> cases =
        {
            {1, 0ms, 1s},
            {2, 0ms, 2s},
            {3, 0ms, 4s},
            {9, 0ms, 256s},
            {10, 0ms, 300s},
            {1000000, 0ms, 300s},
            // A receiver's Retry-After lengthens a pause, never past the cap.
            {1, 30s, 30s},
            {9, 30s, 256s},
            {2, 3600s, 300s},
        };
    // The longer of the schedule's pause and the asked one counts, then the cap. After nine
    // failures 256 s beats the 30 s asked for, and after two the 3600 s asked for is cut to 300 s.
    for (const auto& [failed, asked, pause] : cases)
        EXPECT_EQ(retry_pause(schedule, failed, asked), pause) << failed << " failed";
    // 5 ms doubled twice is 20 ms; doubled three times it is 40 ms, which meets the cap exactly.
    EXPECT_EQ(retry_pause(retry_schedule{5ms, 40ms}, 3), 20ms);
    EXPECT_EQ(retry_pause(retry_schedule{5ms, 40ms}, 4), 40ms);
}

TEST(webhook_sender, reads_a_status_as_delivered_retried_or_refused) {
    // Any 2xx listed is a success. 408, 429, the 5xx and a redirect may pass, so they are tried
    // again; the other 4xx would fail the same way each time. 299 and 499 stand at the upper edges
    // of their ranges.
    const std::vector<std::pair<int, attempt_result>> cases = {
        {200, attempt_result::delivered}, {201, attempt_result::delivered},
        {204, attempt_result::delivered}, {299, attempt_result::delivered},
        {408, attempt_result::retry},     {429, attempt_result::retry},
        {500, attempt_result::retry},     {502, attempt_result::retry},
        {503, attempt_result::retry},     {301, attempt_result::retry},
        {400, attempt_result::refused},   {401, attempt_result::refused},
        {403, attempt_result::refused},   {404, attempt_result::refused},
        {410, attempt_result::refused},   {413, attempt_result::refused},
        {422, attempt_result::refused},   {499, attempt_result::refused},
    };
    for (const auto& [status, result] : cases)
        EXPECT_EQ(result_of_status(status), result) << status;
}

TEST(webhook_options, are_taken_out_of_the_command_line_and_read) {
    struct option_case {
        std::vector<std::string> words;
        std::string mistake;
        std::vector<std::string> urls;
        std::vector<std::string> others;
    };
    // Only --webhook may be given with several values. For the other two options a second,
    // different value is a mistake, while the same value again is accepted.
    const std::vector<option_case> cases = {
        {{"--auto", "--webhook", "http://a/x", "--listen", "0:1", "--webhook", "https://b:8443/y",
          "--webhook-secret-file", "s"},
         "",
         {"http://a/x", "https://b:8443/y"},
         {"--auto", "--listen", "0:1"}},
        // The same receiver twice is one receiver.
        {{"--webhook", "http://a/x", "--webhook", "http://a/x"}, "", {"http://a/x"}, {}},
        {{"--webhook"}, "option '--webhook' needs a value (URL)", {}, {}},
        {{"--webhook", ""}, "option '--webhook' needs a value (URL), not an empty word", {}, {}},
        {{"--webhook-secret-file", "a", "--webhook-secret-file", "b"},
         "option '--webhook-secret-file' given twice with different values",
         {},
         {}},
        {{"--webhook-ca", "a", "--webhook-ca", "a"}, "", {}, {}},
    };
    for (const option_case& one : cases) {
        // A copy, because the cases are const and the arguments are writable char pointers, as
        // main() gets them. The pointers lead into these strings, so words must stay alive and
        // unchanged in size while they are used.
        std::vector<std::string> words = one.words;
        std::vector<char*> arguments;
        for (std::string& word : words)
            arguments.push_back(word.data());
        webhook_options options;
        EXPECT_EQ(take_webhook_options(arguments, options), one.mistake) << one.words.front();
        // After a mistake neither the options nor the remaining words are checked; those cases
        // leave both lists empty.
        if (!one.mistake.empty()) continue;
        EXPECT_EQ(options.urls, one.urls);
        // What is left keeps its order, so the rest of the command line can be read as if the
        // webhook words had not been there.
        EXPECT_EQ(std::vector<std::string>(arguments.begin(), arguments.end()), one.others);
    }
}

TEST(webhook_options, read_a_receivers_url) {
    struct url_case {
        std::string url;
        std::string mistake;  // "" for a URL taken
        std::string origin;
        std::string path;
    };
    // The origin keeps the scheme, host and port as written, and the path keeps the query. A
    // missing path becomes "/", so "?key=1#top" right after the host gives "/?key=1", with the
    // fragment dropped.
    const std::vector<url_case> cases = {
        {"http://127.0.0.1:9000/hooks/runs", "", "http://127.0.0.1:9000", "/hooks/runs"},
        {"https://hooks.example", "", "https://hooks.example", "/"},
        {"https://hooks.example?key=1#top", "", "https://hooks.example", "/?key=1"},
        {"http://[::1]:8080/a?b=c", "", "http://[::1]:8080", "/a?b=c"},
        {"ftp://a/x", "webhook URL 'ftp://a/x' is neither http:// nor https://", "", ""},
        {"hooks.example/x", "webhook URL 'hooks.example/x' is neither http:// nor https://", "",
         ""},
        {"http:///x", "webhook URL 'http:///x' names no host", "", ""},
        {"http://a:/x", "webhook URL 'http://a:/x' has an empty port", "", ""},
        {"http://a:http/x", "webhook URL 'http://a:http/x' has a port that is no number", "", ""},
        {"http://a:70000/x", "webhook URL 'http://a:70000/x' has a port outside 1 to 65535", "",
         ""},
        {"http://u:p@a/x",
         "webhook URL 'http://u:p@a/x' holds a user name: give the secret in "
         "--webhook-secret-file",
         "", ""},
        {"http://[::1/x", "webhook URL 'http://[::1/x' has an unclosed '['", "", ""},
    };
    for (const url_case& one : cases) {
        webhook_receiver receiver;
        EXPECT_EQ(read_webhook_url(one.url, receiver), one.mistake) << one.url;
        // A refused URL is judged by its message alone.
        if (!one.mistake.empty()) continue;
        EXPECT_EQ(receiver.origin, one.origin) << one.url;
        EXPECT_EQ(receiver.path, one.path) << one.url;
        EXPECT_EQ(receiver.https, one.url.starts_with("https://"));
    }
    // The label is what people get to read, so it leaves out the query, where a token may stand.
    EXPECT_EQ(receiver_label("https://a/x?token=abc"), "https://a/x");
}

TEST(webhook_options, read_the_secret_from_its_file_and_refuse_an_empty_one) {
    const std::filesystem::path folder = make_scratch_folder("webhook-options-");
    ASSERT_FALSE(folder.empty());
    const struct {
        std::string file_text;
        std::string secret;  // "" for refused as empty
    } cases[] = {
        {"abc\n", "abc"},     {"abc\r\n", "abc"}, {"abc", "abc"},
        {"a b\n\n", "a b\n"}, {"\n", ""},         {"", ""},
    };
    // Exactly one line end is taken off, as LF or CR LF: "a b\n\n" keeps its first line feed, and
    // spaces inside stay. A file with only a line end leaves nothing, and is refused like an empty
    // one.
    for (const auto& one : cases) {
        const std::filesystem::path file = folder / "secret";
        ASSERT_TRUE(write_file(file, one.file_text));
        webhook_options options;
        options.urls = {"http://127.0.0.1:1/x"};
        options.secret_file = file.string();
        webhook_settings settings;
        const std::string mistake = load_webhook_settings(options, settings);
        if (one.secret.empty()) {
            EXPECT_EQ(mistake, "the webhook secret file '" + file.string() + "' is empty");
        } else {
            EXPECT_EQ(mistake, "");
            EXPECT_EQ(settings.secret, one.secret);
            ASSERT_EQ(settings.receivers.size(), 1u);
        }
    }
    // With no option given at all, loading succeeds and leaves no receivers.
    webhook_options options;
    webhook_settings settings;
    EXPECT_EQ(load_webhook_settings(options, settings), "");
    EXPECT_TRUE(settings.receivers.empty());
    // The file exists but is still empty from the last case above. The message is about the
    // missing --webhook, so the combination of options is judged before the file's content.
    options.secret_file = (folder / "secret").string();
    EXPECT_EQ(load_webhook_settings(options, settings),
              "options '--webhook-secret-file' and '--webhook-ca' need '--webhook'");
    options = webhook_options{{"http://a/x"}, "", ""};
    EXPECT_EQ(load_webhook_settings(options, settings),
              "option '--webhook' needs '--webhook-secret-file'");
    options.secret_file = (folder / "missing").string();
    EXPECT_EQ(load_webhook_settings(options, settings),
              "cannot read the webhook secret file '" + options.secret_file + "'");
    // Given a good secret again, so that the CA file is the only thing wrong.
    ASSERT_TRUE(write_file(folder / "secret", "abc\n"));
    options.secret_file = (folder / "secret").string();
    options.ca_file = (folder / "no-ca.pem").string();
    EXPECT_EQ(load_webhook_settings(options, settings),
              "cannot read the webhook CA file '" + options.ca_file + "'");
    // One bad URL refuses the whole load, although the first is good. The CA path is cleared so
    // that its own mistake cannot be the one reported.
    options.urls = {"http://a/x", "gopher://b"};
    options.ca_file.clear();
    EXPECT_EQ(load_webhook_settings(options, settings),
              "webhook URL 'gopher://b' is neither http:// nor https://");
    std::filesystem::remove_all(folder);
}

TEST(webhook_worker, delivers_every_run_in_order_across_a_receiver_that_goes_down) {
    // The second delivery's first request arrives but is answered 500: it comes again.
    webhook_receiver_server receiver([](const std::string& delivery, int seen) {
        return delivery == "d2" && seen == 1 ? 500 : 200;
    });
    const std::string url = receiver.url();
    memory_outbox outbox;
    said_lines said;
    std::map<std::string, std::string> bodies;
    // Made after the outbox and said, which it uses from its own side, and so destroyed before
    // them.
    webhook_worker worker(outbox, settings_for({url}), said.notice(), quick_timing());
    for (int run = 1; run <= 3; ++run) {
        // add() returns the id, d1 for run 1 and so on, which becomes the key for the body
        // expected under it.
        bodies[outbox.add({url}, run_body(run))] = run_body(run);
        worker.wake();
    }
    // The first three have to be settled before the receiver goes down. Otherwise the failure of
    // d2 and those of d4 could run together into one stretch, and the counts of notices below
    // would not hold.
    ASSERT_TRUE(eventually([&] { return outbox.settled(url); }, patience));

    receiver.go_down();
    for (int run = 4; run <= 6; ++run) {
        bodies[outbox.add({url}, run_body(run))] = run_body(run);
        worker.wake();
    }
    // Refused connections, tried again and again while the receiver is away.
    ASSERT_TRUE(eventually([&] { return outbox.attempts(url, "d4") >= 3; }, patience));
    // d5 waits behind d4 in the same list, so it stays untouched for as long as d4 fails.
    EXPECT_EQ(outbox.state(url, "d5"), delivery_state::pending);
    receiver.come_back();
    ASSERT_TRUE(eventually([&] { return outbox.settled(url); }, patience));

    const std::vector<received_request> requests = receiver.requests();
    // d2 arrived twice in a row and shows once here. The refused connections for d4 never reached
    // the receiver, so they leave no request.
    EXPECT_EQ(ids_in_order(requests),
              (std::vector<std::string>{"d1", "d2", "d3", "d4", "d5", "d6"}));
    expect_signed_and_stable(requests, bodies);
    for (const std::string id : {"d1", "d2", "d3", "d4", "d5", "d6"})
        EXPECT_EQ(outbox.state(url, id), delivery_state::delivered) << id;
    // The parser throws on text that is not UTF-8, so this also shows that the 0xFF in the serial
    // did not reach the body as it was.
    const nlohmann::json row = nlohmann::json::parse(requests.back().body);
    EXPECT_EQ(row["id"], "run-6");
    EXPECT_EQ(row["product_id"], 0xF373);
    // Each stretch of failures said once, and once its end.
    EXPECT_EQ(said.count("not taken"), 2u) << said.lines().size();
    // One 500 for d2 makes the first stretch, and all the refused connections for d4 the second.
    // The number of attempts in a stretch does not change the number of notices.
    EXPECT_EQ(said.count("delivery d2 not taken (the receiver answered 500)"), 1u);
    EXPECT_EQ(said.count("delivery d4 not taken"), 1u);
    EXPECT_EQ(said.count("delivering again"), 2u);
    EXPECT_EQ(said.count("given up"), 0u);
}

TEST(webhook_worker, gives_up_a_refused_delivery_says_so_once_and_goes_on) {
    webhook_receiver_server receiver(
        [](const std::string& delivery, int) { return delivery == "d1" ? 400 : 200; });
    // The outbox files deliveries under the full URL with its query, so the same text has to be
    // used for adding, for the settings and for the checks.
    const std::string url = receiver.url("/hooks/runs?token=private");
    memory_outbox outbox;
    said_lines said;
    webhook_worker worker(outbox, settings_for({url}), said.notice(), quick_timing());
    for (int run = 1; run <= 3; ++run)
        outbox.add({url}, run_body(run));
    // A single wake after three additions: the worker has to go on by itself until nothing is
    // pending.
    worker.wake();
    ASSERT_TRUE(eventually([&] { return outbox.settled(url); }, patience));
    EXPECT_EQ(outbox.state(url, "d1"), delivery_state::given_up);
    EXPECT_EQ(outbox.state(url, "d2"), delivery_state::delivered);
    EXPECT_EQ(outbox.state(url, "d3"), delivery_state::delivered);
    EXPECT_EQ(ids_in_order(receiver.requests()), (std::vector<std::string>{"d1", "d2", "d3"}));
    // Three requests for three deliveries: the 400 was not tried again.
    EXPECT_EQ(receiver.requests().size(), 3u);
    // The query does reach the receiver; it is left out only of what is said.
    EXPECT_EQ(receiver.requests().front().path, "/hooks/runs?token=private");
    // Said once, without the query that may hold a token.
    EXPECT_EQ(
        said.lines(),
        (std::vector<std::string>{"webhook http://127.0.0.1:" + std::to_string(receiver.port()) +
                                  "/hooks/runs: delivery d1 given up: the receiver answered 400, "
                                  "which is not retried"}));
}

TEST(webhook_worker, retries_a_receiver_that_asks_for_patience) {
    // 429 twice, then taken; 408 once for the next.
    webhook_receiver_server receiver([](const std::string& delivery, int seen) {
        // d1 is answered 429, 429 and 204, and d2 is answered 408 and 200, which makes five
        // requests in all.
        if (delivery == "d1") return seen <= 2 ? 429 : 204;
        return seen == 1 ? 408 : 200;
    });
    const std::string url = receiver.url();
    memory_outbox outbox;
    said_lines said;
    webhook_worker worker(outbox, settings_for({url}), said.notice(), quick_timing());
    outbox.add({url}, run_body(1));
    outbox.add({url}, run_body(2));
    worker.wake();
    ASSERT_TRUE(eventually([&] { return outbox.settled(url); }, patience));
    EXPECT_EQ(outbox.state(url, "d1"), delivery_state::delivered);
    EXPECT_EQ(outbox.state(url, "d2"), delivery_state::delivered);
    // Only failures are counted: the third request for d1 succeeded and went through
    // mark_delivered(), which leaves the number at 2.
    EXPECT_EQ(outbox.attempts(url, "d1"), 2);
    EXPECT_EQ(outbox.attempts(url, "d2"), 1);
    std::vector<std::string> ids;
    for (const received_request& one : receiver.requests())
        ids.push_back(one.delivery);
    // Compared with the repeats kept, unlike ids_in_order(), to show that d2 was not sent until d1
    // had been taken.
    EXPECT_EQ(ids, (std::vector<std::string>{"d1", "d1", "d1", "d2", "d2"}));
    EXPECT_EQ(outbox.outcomes(url), (std::vector<std::string>{"d1: the receiver answered 429",
                                                              "d1: the receiver answered 429",
                                                              "d2: the receiver answered 408"}));
    EXPECT_EQ(said.count("given up"), 0u);
}

TEST(webhook_worker, a_receiver_that_is_down_holds_back_only_its_own_deliveries) {
    webhook_receiver_server up;
    webhook_receiver_server away;
    // Started only to get a port of its own, then taken down, so that connections to it are
    // refused. The URL stays valid, because the port is kept.
    const std::string down_url = away.url();
    away.go_down();
    memory_outbox outbox;
    said_lines said;
    webhook_worker worker(outbox, settings_for({down_url, up.url()}), said.notice(),
                          quick_timing());
    for (int run = 1; run <= 4; ++run)
        outbox.add({down_url, up.url()}, run_body(run));
    worker.wake();
    // Waits for the receiver that is up alone; the other never settles in this test.
    ASSERT_TRUE(eventually([&] { return outbox.settled(up.url()); }, patience));
    EXPECT_EQ(ids_in_order(up.requests()), (std::vector<std::string>{"d1", "d2", "d3", "d4"}));
    EXPECT_EQ(outbox.state(down_url, "d1"), delivery_state::pending);
    // 0 rather than -1: d2 is known for this receiver but was never tried, as d1 stands before it.
    EXPECT_EQ(outbox.attempts(down_url, "d2"), 0);
    // One line only, although d1 is tried over and over. The cap of 40 ms is told as 1 s.
    EXPECT_EQ(said.lines(),
              (std::vector<std::string>{
                  "webhook " + down_url +
                  ": delivery d1 not taken (no connection); trying again, after pauses growing "
                  "to 1 s, until it is"}));
}

TEST(webhook_worker, checks_an_https_receivers_certificate_against_the_ca_given) {
    const std::filesystem::path folder = make_scratch_folder("webhook-tls-");
    ASSERT_FALSE(folder.empty());
    ASSERT_TRUE(write_self_signed(folder / "receiver.crt", folder / "receiver.key"));
    // Made for the same host names as the first, so the only thing wrong with it as a CA is that
    // it did not sign the receiver's certificate.
    ASSERT_TRUE(write_self_signed(folder / "other.crt", folder / "other.key"));
    webhook_receiver_server receiver({}, folder / "receiver.crt", folder / "receiver.key");
    const std::string url = receiver.url();
    ASSERT_TRUE(url.starts_with("https://"));
    {
        // Another CA: the receiver is never trusted, nothing reaches it.
        memory_outbox outbox;
        said_lines said;
        webhook_worker worker(outbox, settings_for({url}, (folder / "other.crt").string()),
                              said.notice(), quick_timing());
        outbox.add({url}, run_body(1));
        worker.wake();
        // A second attempt shows that a certificate that is not trusted is retried, not given up.
        ASSERT_TRUE(eventually([&] { return outbox.attempts(url, "d1") >= 2; }, patience));
        // Stopped before the checks, so that no further attempt changes the outbox while they read
        // it.
        worker.stop();
        EXPECT_EQ(outbox.state(url, "d1"), delivery_state::pending);
        // The handshake fails before any HTTP is sent, so neither the body nor its signature
        // leaves the station.
        EXPECT_TRUE(receiver.requests().empty());
        ASSERT_FALSE(outbox.outcomes(url).empty());
        EXPECT_EQ(outbox.outcomes(url).front(),
                  "d1: the receiver's certificate is not trusted: self-signed certificate");
        EXPECT_EQ(said.count("not taken (the receiver's certificate is not trusted"), 1u);
    }
    {
        // No CA given: the system's authorities know nothing of a certificate made here.
        memory_outbox outbox;
        said_lines said;
        webhook_worker worker(outbox, settings_for({url}), said.notice(), quick_timing());
        outbox.add({url}, run_body(1));
        worker.wake();
        ASSERT_TRUE(eventually([&] { return outbox.attempts(url, "d1") >= 1; }, patience));
        worker.stop();
        EXPECT_TRUE(receiver.requests().empty());
    }
    // A new outbox starts its ids at d1 again. The receiver is the one used above, and it has seen
    // no request yet, so the single request expected below is this worker's.
    memory_outbox outbox;
    said_lines said;
    webhook_worker worker(outbox, settings_for({url}, (folder / "receiver.crt").string()),
                          said.notice(), quick_timing());
    outbox.add({url}, run_body(1));
    worker.wake();
    ASSERT_TRUE(eventually([&] { return outbox.settled(url); }, patience));
    EXPECT_EQ(outbox.state(url, "d1"), delivery_state::delivered);
    ASSERT_EQ(receiver.requests().size(), 1u);
    expect_signed_and_stable(receiver.requests(), {{"d1", run_body(1)}});
    // A delivery taken at the first attempt is not worth a notice.
    EXPECT_TRUE(said.lines().empty());
    std::filesystem::remove_all(folder);
}

TEST(webhook_worker, stops_cleanly_while_waiting_and_while_an_answer_is_held) {
    // An answer held until the test ends: stop() cuts the attempt short.
    webhook_receiver_server receiver([](const std::string&, int) { return 0; });
    const std::string url = receiver.url();
    memory_outbox outbox;
    said_lines said;
    webhook_timing timing = quick_timing();
    // Ten minutes, far beyond the test's patience: with the 10 s of quick_timing() the held
    // attempt could end by itself, and the test would not show that stop() ended it.
    timing.timeouts.read = 600s;
    // Held by pointer so that it can be destroyed in the middle of the test, before the outbox is
    // checked.
    auto worker =
        std::make_unique<webhook_worker>(outbox, settings_for({url}), said.notice(), timing);
    outbox.add({url}, run_body(1));
    worker->wake();
    // Makes sure that the attempt is under way and its answer held; a stop before the request was
    // sent would prove nothing about it.
    ASSERT_TRUE(receiver.wait_for_requests(1));
    worker->stop();
    worker.reset();
    EXPECT_EQ(outbox.state(url, "d1"), delivery_state::pending);
    // A cut attempt is no failure of the receiver's.
    EXPECT_EQ(outbox.attempts(url, "d1"), 0);
    EXPECT_TRUE(said.lines().empty());

    // A long pause after a failure: stop() does not wait for it.
    webhook_receiver_server away;
    const std::string down_url = away.url();
    away.go_down();
    // First pause and cap are both an hour, so after one failure the worker is surely waiting when
    // stop() is called.
    timing.schedule = retry_schedule{3600s, 3600s};
    // Shares the outbox, whose numbering goes on with d2. d1 belongs to the other receiver, which
    // this worker's settings do not name.
    webhook_worker waiting(outbox, settings_for({down_url}), said.notice(), timing);
    outbox.add({down_url}, run_body(2));
    waiting.wake();
    ASSERT_TRUE(eventually([&] { return outbox.attempts(down_url, "d2") == 1; }, patience));
    waiting.stop();
    // A second stop has to do no harm.
    waiting.stop();
    EXPECT_EQ(outbox.attempts(down_url, "d2"), 1);
}

TEST(webhook_worker, takes_a_2xx_without_reading_an_endless_or_trickling_body) {
    // 256 MiB as fast as the socket takes it, or a byte every 20 ms for a minute: read to its end,
    // the one fills the station's memory and the other holds the receiver's deliveries.
    struct body_case {
        const char* what;
        std::size_t length;
        std::size_t piece;
        std::chrono::milliseconds pause;
    };
    // The first is 268435456 bytes in pieces of 64 KiB without a pause; the second is 3000 single
    // bytes 20 ms apart, which takes 60 s.
    for (const body_case& one : {body_case{"endless", std::size_t{256} << 20, 64 << 10, 0ms},
                                 body_case{"trickling", 3000, 1, 20ms}}) {
        SCOPED_TRACE(one.what);
        body_sender receiver(one.length, one.piece, one.pause);
        const std::string url = receiver.url();
        memory_outbox outbox;
        said_lines said;
        webhook_worker worker(outbox, settings_for({url}), said.notice(), quick_timing());
        outbox.add({url}, run_body(1));
        // The second delivery shows that the first answer holds nothing up: this receiver serves
        // one connection at a time, so two trickling bodies read to the end would take two
        // minutes, past the test's patience.
        outbox.add({url}, run_body(2));
        worker.wake();
        ASSERT_TRUE(eventually([&] { return outbox.settled(url); }, patience));
        EXPECT_EQ(outbox.state(url, "d1"), delivery_state::delivered);
        EXPECT_EQ(outbox.state(url, "d2"), delivery_state::delivered);
        // Two answers for two deliveries: hanging up early did not lead to a retry. The cut itself
        // is waited for below, because the receiver notices it only when a later send fails.
        EXPECT_EQ(receiver.answers(), 2);
        // The station hung up on each answer once it had the status.
        ASSERT_TRUE(eventually([&] { return receiver.cut_short() == 2; }, patience));
        // Hanging up after a 2xx is no failure, so nothing is said about it.
        EXPECT_TRUE(said.lines().empty());
    }
}
