// The station end to end: flashlink_station started as a child process against simulated units
// (the umockdev host of src/sim, in this process), driven through its HTTP API with
// httplib::Client as any client would.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "pg_cluster.h"
#include "scratch_files.h"
#include "station_checks.h"
#include "umockdev_host.h"

// In a test's body: `cluster`, a PostgreSQL cluster of the test's own, started (`error` holds
// what its calls say), or the test skipped on a machine without PostgreSQL's server.
#define START_TEST_CLUSTER(cluster, error)                                            \
    if (pg_cluster::binaries().empty())                                               \
        GTEST_SKIP() << "no PostgreSQL server binaries (apt-get install postgresql)"; \
    pg_cluster cluster;                                                               \
    std::string error;                                                                \
    ASSERT_TRUE(cluster.start(error)) << error

using namespace std::chrono_literals;
using nlohmann::json;

std::string station_path();
std::string sim_path();

// SHA-256 of `bytes`, lower-case hex, computed here on its own.
std::string sha256_of(std::string_view bytes);

// The bytes of a 32 KiB test image and its HEX text, placed at the flash window's start.
std::vector<std::uint8_t> test_image();
std::string test_image_hex();

// The port a started station printed on its "listening on SCHEME://127.0.0.1:PORT" line; none
// when it did not come.
std::optional<int> listening_port(child_process& station, std::string_view scheme = "http");

// A connection to the station at 127.0.0.1:`port`; -1 when it is refused.
int connect_to(int port);

// Reads from the socket `fd` into `answer` until `until`, the peer's close, or (when given) the
// text `enough` in what was read, whichever comes first.
void read_answer(int fd, std::string& answer, child_clock::time_point until,
                 std::string_view enough = {});

// Writes `request` as it is on a new connection and reads until the station closes it or
// `timeout` passes: the answer's bytes. For requests no HTTP client would send.
std::string raw_exchange(int port, std::string_view request,
                         std::chrono::milliseconds timeout = 10s);

// The status of an HTTP answer's first line ("HTTP/1.1 400 ..."); 0 when there is none.
int answer_status(std::string_view answer);

class station_e2e : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the station on a free loopback port with its data in this test's folder, and a
    // client for it; `arguments` come after the test's own. With --tls-cert among them, an HTTPS
    // client that trusts that certificate alone.
    void start_station(const std::vector<std::string>& arguments = {});
    // GET `path` as JSON (fails the test on another status).
    json get_json(const std::string& path);
    // The record's rows, newest first.
    json runs(const std::string& query = "");
    // Waits until the record holds `count` rows with `result`; gives all rows then.
    json wait_for_rows(std::string_view result, std::size_t count,
                       std::chrono::milliseconds timeout);
    // The unit at `port` in /api/units; null when not listed.
    json unit_at(const std::string& port);
    // The firmware file of the test image, written to the scratch folder.
    std::filesystem::path firmware_file();

    sim_host_ptr host;
    std::filesystem::path scratch;
    std::filesystem::path data;
    std::string station_name = "bench-1";  // --station
    child_process station;
    int port = 0;
    std::optional<httplib::Client> client;
    httplib::Headers headers;              // sent with every request of the helpers
    std::vector<std::string> environment;  // "NAME=value" for the station, beside the bus's
};
