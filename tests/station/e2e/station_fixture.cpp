/*
 * Runs a station child process against simulated units hosted in the test process and talks to it
 * over loopback. SetUp creates the simulated host and a scratch folder, and start_station then
 * launches the child with that host's environment, reads the port from its output and builds the
 * HTTP client that get_json and its callers share. The raw socket helpers bypass that client and
 * need only the port, so they too work only after start_station. TearDown undoes this in reverse:
 * client, station, host, folder.
 */
#include "station_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "byte_patterns.h"
#include "intel_hex_writer.h"

std::string station_path() {
    return STATION_PATH;
}

std::string sim_path() {
    return SIM_PATH;
}

std::string sha256_of(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // Two hex digits and the terminating null that snprintf writes; a byte of 10 becomes "0a",
        // so the text keeps two characters per byte.
        std::array<char, 3> pair{};
        std::snprintf(pair.data(), pair.size(), "%02x", digest[i]);
        text += pair.data();
    }
    return text;
}

std::vector<std::uint8_t> test_image() {
    std::vector<std::uint8_t> image(32 * 1024);
    // Multiplying by 7 gives 256 different values within each 256-byte block, and i / 256 shifts
    // each block by one: byte 0 is 0, byte 256 is 1, byte 257 is 8. No two of the 128 blocks are
    // equal, so a swapped or repeated block changes the image.
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>((i * 7 + i / 256) & 0xFF);
    return image;
}

std::string test_image_hex() {
    return hex_image_text(test_image(), 0x9D000000);
}

std::optional<int> listening_port(child_process& station, std::string_view scheme) {
    const std::string start = "listening on " + std::string(scheme) + "://127.0.0.1:";
    if (!try_read_until(station, start, 20s)) return std::nullopt;
    const std::optional<std::string> rest = try_read_until(station, "\n", 5s);
    if (!rest) return std::nullopt;
    // std::stoi stops at the first character that is not a digit, so a line ending in the text
    // does no harm.
    return std::stoi(*rest);
}

int connect_to(int port) {
    // Close-on-exec keeps a station started later from inheriting this socket, which would hold
    // the connection open after the test closes it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

void read_answer(int fd, std::string& answer, child_clock::time_point until,
                 std::string_view enough) {
    // The search covers everything read so far, so a text split between two receives is still
    // found, and one already in the answer returns without reading.
    while (enough.empty() || answer.find(enough) == std::string::npos) {
        // Worked out anew on each pass, so a peer that sends a byte at a time cannot stretch the
        // deadline. Less than a millisecond left rounds to 0 and ends the read; a negative value
        // must not reach poll, which would wait without limit.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - child_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return;
        std::array<char, 4096> buffer{};
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) return;
        answer.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

std::string raw_exchange(int port, std::string_view request, std::chrono::milliseconds timeout) {
    const int fd = connect_to(port);
    // A refused connection gives the same empty text as one closed without an answer.
    if (fd < 0) return "";
    // The station may answer and close before the whole request is written: what it took is
    // enough, and its answer is read all the same.
    for (std::size_t sent = 0; sent < request.size();) {
        // Without MSG_NOSIGNAL, writing to a connection the station has closed would raise SIGPIPE
        // and end the test process.
        const ssize_t wrote =
            ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0) break;
        sent += static_cast<std::size_t>(wrote);
    }
    std::string answer;
    // The timeout counts from here, after the request is written.
    read_answer(fd, answer, child_clock::now() + timeout);
    ::close(fd);
    return answer;
}

int answer_status(std::string_view answer) {
    // In "HTTP/1.1 400" the status takes positions 9 to 11, hence at least 12 characters.
    if (!answer.starts_with("HTTP/1.") || answer.size() < 12) return 0;
    return std::atoi(std::string(answer.substr(9, 3)).c_str());
}

void station_e2e::SetUp() {
    host = sim_host_start();
    ASSERT_TRUE(host) << "umockdev testbed could not be created";
    scratch = make_scratch_folder("flashlink_station_" + std::to_string(getpid()) + "_");
    ASSERT_FALSE(scratch.empty());
    data = scratch / "data";
}

void station_e2e::TearDown() {
    client.reset();
    // The pid must be positive: kill with 0 or -1 would signal the test's own process group or far
    // more.
    if (station.pid > 0 && child_running(station)) {
        ::kill(station.pid, SIGTERM);
        wait_exit(station, 20s);
    }
    stop_child(station);
    host.reset();
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
}

void station_e2e::start_station(const std::vector<std::string>& arguments) {
    client.reset();
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    std::vector<std::string> argv{station_path(), "--listen",       "127.0.0.1:0",
                                  "--data",       data.string(),    "--station",
                                  station_name,   "--step-timeout", "60"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto cert = std::find(arguments.begin(), arguments.end(), "--tls-cert");
    // The flag counts only with a value after it, since cert + 1 is read below as the
    // certificate's path.
    const bool tls = cert != arguments.end() && cert + 1 != arguments.end();
    std::vector<std::string> all = sim_child_environment(*host);
    all.insert(all.end(), environment.begin(), environment.end());
    station = start_process(argv, all, child_errors::captured);
    ASSERT_GT(station.pid, 0);
    const std::optional<int> listening = listening_port(station, tls ? "https" : "http");
    ASSERT_TRUE(listening) << "no listening line; stderr:\n" << station.errors;
    port = *listening;
    if (tls) {
        client.emplace("https://127.0.0.1:" + std::to_string(port));
        client->set_ca_cert_path((cert + 1)->c_str());
        client->enable_server_certificate_verification(true);
    } else {
        client.emplace("127.0.0.1", port);
    }
    client->set_read_timeout(10, 0);
}

json station_e2e::get_json(const std::string& path) {
    const httplib::Result result = client->Get(path.c_str(), headers);
    if (!result || result->status != 200) {
        // Records the failure without leaving the test, as a fatal assertion cannot be used in a
        // function that returns a value. The null returned iterates as empty, so callers looping
        // over it find nothing.
        ADD_FAILURE() << "GET " << path << ": "
                      << (result ? std::to_string(result->status) + " " + result->body
                                 : std::string("no answer"));
        return nullptr;
    }
    return json::parse(result->body);
}

json station_e2e::runs(const std::string& query) {
    return get_json("/api/runs" + query);
}

json station_e2e::wait_for_rows(std::string_view result, std::size_t count,
                                std::chrono::milliseconds timeout) {
    json rows;
    const bool came = eventually(
        [&] {
            rows = runs("?limit=1000");
            std::size_t found = 0;
            for (const json& row : rows)
                if (row["result"] == result) ++found;
            // More rows than asked for also end the wait; a test that needs an exact number checks
            // the returned rows.
            return found >= count;
        },
        timeout);
    EXPECT_TRUE(came) << "no " << count << " rows " << result << "; rows: " << rows.dump(1)
                      << "\nstation stderr:\n"
                      << station.errors;
    return rows;
}

json station_e2e::unit_at(const std::string& unit_port) {
    for (const json& unit : get_json("/api/units"))
        if (unit["port"] == unit_port) return unit;
    return nullptr;
}

std::filesystem::path station_e2e::firmware_file() {
    const std::filesystem::path path = scratch / "app.hex";
    if (!std::filesystem::exists(path)) write_file(path, test_image_hex());
    return path;
}
