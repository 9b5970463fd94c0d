// What the station refuses, and why: bad firmware files, missing or wrong tokens, a GET that
// would change something, requests naming another site; and its command line's refusals.
#include "build_config.h"
#include "header.h"
#include "intel_hex_writer.h"
#include "station_fixture.h"

namespace {
// Used in two forms: hashed in the station's token file and in clear in the Authorization header.
constexpr std::string_view token = "secret-token";

// One row of the table below. `what` appears in failure messages, and with_token decides whether
// send() adds the valid token.
struct refused_request {
    std::string what;
    std::string method;
    std::string path;
    httplib::Headers headers;  // besides the token, unless it is given here
    std::string body;
    int status = 0;
    bool with_token = true;
};

// A firmware file with a header: line count `lines` over `hex`.
std::string with_header(const std::string& hex, std::size_t lines) {
    // The line count is the caller's, not computed here, so a test can build a header that
    // contradicts its file.
    const header_fields fields{"BX-200", "2.31", "2026-12-16", "bench"};
    return scramble_header(header_text(lines, fields), header_key) + "\n" + hex;
}
}  // namespace

// Runs a station that demands a token, with the matching header ready in `headers`, so a test
// leaves the token out on purpose and not by accident.
class station_refusals : public station_e2e {
protected:
    void SetUp() override {
        station_e2e::SetUp();
        const std::filesystem::path tokens = scratch / "tokens";
        // The file holds the token's SHA-256, one per line, and the line starting with # is a
        // comment the station has to skip.
        ASSERT_TRUE(write_file(tokens, "# bench tokens\n" + sha256_of(token) + "\n"));
        start_station({"--token-file", tokens.string()});
        headers = {{"Authorization", "Bearer " + std::string(token)}};
    }

    // Headers is a multimap, so insert adds to what the request gives and does not replace it. A
    // row with its own Authorization must therefore turn with_token off, or both values would be
    // sent. A method other than GET, POST or PUT goes out as DELETE.
    httplib::Result send(const refused_request& request) {
        httplib::Headers all = request.headers;
        if (request.with_token) all.insert(headers.begin(), headers.end());
        if (request.method == "GET") return client->Get(request.path.c_str(), all);
        if (request.method == "POST")
            return client->Post(request.path.c_str(), all, request.body,
                                "application/octet-stream");
        if (request.method == "PUT")
            return client->Put(request.path.c_str(), all, request.body, "application/json");
        return client->Delete(request.path.c_str(), all);
    }
};

TEST_F(station_refusals, refuses_each_request_it_must_with_its_status) {
    const std::string hex = test_image_hex();
    // The same image placed at 0x00001000, far below the flash window that starts at 0x9D000000:
    // well-formed Intel HEX with nothing to program.
    const std::string far_hex = hex_image_text(test_image(), 0x00001000);
    // The station's own address. The row for another port appends a "1" to it, so port 40000
    // becomes 400001 and a comparison by prefix would wrongly accept it.
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // Rows that leave out the last value send the valid token, so their 400, 403 or 405 cannot be
    // a 401 in disguise. Several sit just past a limit: a token differing in its last letter, 16
    // MiB plus one byte, a header count one too high, a limit of 0, 30 February. The yield range
    // from 2025-01-01 to 2026-12-16 spans 714 days, over the 366 allowed. The final 409 needs
    // every upload above it to have been refused, since all rows share one station.
    const std::vector<refused_request> table{
        {"no token", "GET", "/api/units", {}, "", 401, false},
        {"a wrong token",
         "GET",
         "/api/units",
         {{"Authorization", "Bearer secret-tokem"}},
         "",
         401,
         false},
        {"a token without Bearer",
         "GET",
         "/api/status",
         {{"Authorization", std::string(token)}},
         "",
         401,
         false},
        {"no token on a change", "POST", "/api/auto", {}, R"({"on": true})", 401, false},
        {"a GET that would program", "GET", "/api/program", {}, "", 405},
        {"a GET that would switch auto mode", "GET", "/api/auto?on=true", {}, "", 405},
        {"a PUT of firmware", "PUT", "/api/firmware", {}, hex, 405},
        {"a DELETE of the units", "DELETE", "/api/units", {}, "", 405},
        {"a POST to an order itself",
         "POST",
         "/api/orders/0123456789abcdef0123456789abcdef",
         {},
         "{}",
         405},
        {"a GET of an order's activation",
         "GET",
         "/api/orders/0123456789abcdef0123456789abcdef/activate",
         {},
         "",
         405},
        {"a foreign Origin",
         "POST",
         "/api/auto",
         {{"Origin", "http://evil.example"}},
         R"({"on": true})",
         403},
        {"an Origin on another port",
         "POST",
         "/api/auto",
         {{"Origin", "http://" + host + "1"}},
         R"({"on": true})",
         403},
        {"a foreign Host",
         "POST",
         "/api/auto",
         {{"Host", "evil.example:" + std::to_string(port)}},
         R"({"on": true})",
         403},
        // Without a port they name port 80, where this station does not listen.
        {"a Host without its port",
         "POST",
         "/api/auto",
         {{"Host", "127.0.0.1"}},
         R"({"on": true})",
         403},
        {"an Origin without its port",
         "POST",
         "/api/auto",
         {{"Origin", "http://127.0.0.1"}},
         R"({"on": true})",
         403},
        {"no Intel HEX", "POST", "/api/firmware?name=a.hex", {}, "hello, world\n", 400},
        {"no data in the flash window", "POST", "/api/firmware?name=a.hex", {}, far_hex, 400},
        {"a header whose size does not match",
         "POST",
         "/api/firmware?name=a.hex",
         {},
         with_header(hex, hex_record_count(hex) + 1),
         400},
        {"a file cut short (no end-of-file record, a cut record, too little for Vrf)",
         "POST",
         "/api/firmware?name=a.hex",
         {},
         hex.substr(0, 2000),
         400},
        {"a file too large",
         "POST",
         "/api/firmware?name=a.hex",
         {},
         std::string(16 * 1024 * 1024 + 1, ':'),
         413},
        {"a run id that is no id",
         "GET",
         "/api/runs/0123456789ABCDEF0123456789abcdef/trace",
         {},
         "",
         400},
        {"a path for a run id", "GET", "/api/runs/..%2F..%2Fetc%2Fpasswd/trace", {}, "", 404},
        {"a run that does not exist",
         "GET",
         "/api/runs/0123456789abcdef0123456789abcdef/trace",
         {},
         "",
         404},
        {"a limit out of range", "GET", "/api/runs?limit=0", {}, "", 400},
        {"a yield since no time", "GET", "/api/yield?since=yesterday", {}, "", 400},
        {"a yield until a date that does not exist",
         "GET",
         "/api/yield?since=2026-02-01T00:00:00Z&until=2026-02-30T00:00:00Z",
         {},
         "",
         400},
        {"a yield until before since",
         "GET",
         "/api/yield?since=2026-12-16T10:00:00Z&until=2026-12-16T09:00:00Z",
         {},
         "",
         400},
        {"a yield over more than 366 days",
         "GET",
         "/api/yield?since=2025-01-01T00:00:00Z&until=2026-12-16T00:00:00Z",
         {},
         "",
         400},
        {"auto without a boolean", "POST", "/api/auto", {}, R"({"on": "yes"})", 400},
        {"program without firmware", "POST", "/api/program", {}, "{}", 409},
    };
    for (const refused_request& request : table) {
        const httplib::Result result = send(request);
        // Stops the test if no answer came, as the lines below read the result.
        ASSERT_TRUE(result) << request.what;
        EXPECT_EQ(result->status, request.status) << request.what << ": " << result->body;
        // A 405 names the methods the path takes.
        if (result->status == 405) {
            EXPECT_FALSE(result->get_header_value("Allow").empty()) << request.what;
        }
        // Each refusal except the 413 must carry a JSON object with a text under "error".
        if (result->status != 413) {
            // Parsing with exceptions off gives a discarded value for bad JSON. It is not an
            // object, so the check below fails with the row's name instead of throwing.
            const json body = json::parse(result->body, nullptr, false);
            EXPECT_TRUE(body.is_object() && body["error"].is_string())
                << request.what << ": " << result->body;
        }
    }
    // Nothing refused changed anything.
    EXPECT_EQ(get_json("/api/status")["auto"], false);
    // Null means no job, so none of the refused uploads was kept.
    EXPECT_TRUE(get_json("/api/firmware").is_null());
}

// The counterpart of the refusals: an upload with a matching Origin, a correct header and some
// data out of range is accepted, described in the answer and kept.
TEST_F(station_refusals, takes_a_sound_upload_with_its_header_and_warnings) {
    std::string hex = test_image_hex();
    const std::string same_origin = "http://127.0.0.1:" + std::to_string(port);
    // A file with a header and data outside the flash window, which Vrf leaves out: taken, with
    // the warning.
    std::string far_hex = hex_image_text(std::vector<std::uint8_t>(16, 0x5A), 0x00001000);
    // Cuts the end-of-file record so that the joined file has a single one, at its very end. Left
    // in place, it would end the file before the real image.
    far_hex.erase(far_hex.rfind(":00000001FF"));
    hex = far_hex + hex;
    // Counted after joining, because the header must cover the extra records too; the refused row
    // above is off by one.
    const std::string file = with_header(hex, hex_record_count(hex));
    // A copy, so that the Origin goes with this upload alone and the later requests keep just the
    // token.
    httplib::Headers all = headers;
    all.insert({"Origin", same_origin});
    // The name is percent-encoded in the query and must come back decoded, as <script>.hex,
    // unchanged in the JSON.
    const httplib::Result result =
        client->Post("/api/firmware?name=%3Cscript%3E.hex", all, file, "application/octet-stream");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
    const json job = json::parse(result->body);
    EXPECT_EQ(job["name"], "<script>.hex");
    // The hash covers the file as uploaded, scrambled header line included, not just the HEX after
    // it.
    EXPECT_EQ(job["sha256"], sha256_of(file));
    EXPECT_EQ(job["header"], (json{{"lines", hex_record_count(hex)},
                                   {"product", "BX-200"},
                                   {"firmware", "2.31"},
                                   {"date", "2026-12-16"},
                                   {"comment", "bench"}}));
    // One warning for one line: the 16 bytes at 0x00001000 fit a single data record.
    ASSERT_EQ(job["warnings"].size(), 1u) << job.dump();
    // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
    // rest of the warning open.
    EXPECT_EQ(job["warnings"][0].get<std::string>().rfind(
                  "data outside the 1 MiB window from 0x9D000000 on 1 line: ", 0),
              0u)
        << job.dump();
    // The stored file is named by its hash, so the name given by the uploader plays no part in the
    // path.
    EXPECT_TRUE(std::filesystem::is_regular_file(data / "firmware" / (sha256_of(file) + ".hex")));

    // The job is kept across a restart.
    ::kill(station.pid, SIGTERM);
    // The station must end by itself with status 0 before the next one starts, as a data folder
    // serves one station at a time.
    ASSERT_EQ(wait_exit(station, 20s), std::optional<int>(0));
    // No --firmware is given, so the job can only come from the data folder. The token file is
    // needed again because `headers` still carries the token.
    start_station({"--token-file", (scratch / "tokens").string()});
    // Compares the whole object, so the name, header fields and warnings must survive too, not
    // just the hash.
    EXPECT_EQ(get_json("/api/firmware"), job);
}

// One command line with the exit status and a piece of the text it must produce.
struct command_line_case {
    std::vector<std::string> arguments;
    int status = 0;
    std::string_view says;  // on stdout for status 0, else on stderr
};

// A plain TEST without the fixture: each of these command lines makes the program exit by itself,
// so no simulated host or data folder is set up.
TEST(station_command_line, answers_help_and_version_and_refuses_mistakes) {
    const std::vector<command_line_case> table{
        {{"--help"}, 0, "usage: flashlink_station"},
        {{"--version"}, 0, "flashlink_station "},
        {{"--bogus"}, 2, "flashlink_station: unknown option '--bogus'"},
        {{"--listen", "0.0.0.0:8780"}, 2, "give --token-file"},
        {{"--listen", "nowhere"}, 2, "--listen takes ADDR:PORT"},
        {{"--step-timeout", "soon"}, 2, "--step-timeout takes"},
        {{"--tls-cert", "c.pem"}, 2, "'--tls-cert' and '--tls-key' go together"},
        {{"extra"}, 2, "unexpected argument 'extra'"},
    };
    for (const command_line_case& one : table) {
        // The program's path comes first, as argv[0], followed by the row's arguments.
        std::vector<std::string> argv{station_path()};
        argv.insert(argv.end(), one.arguments.begin(), one.arguments.end());
        child_process station = start_process(argv, {}, child_errors::captured);
        const std::optional<int> status = wait_exit(station, 10s);
        // Compared as an optional, so a process that gave no exit status fails here and is not
        // read as 0.
        EXPECT_EQ(status, std::optional<int>(one.status)) << one.arguments[0];
        const std::string& shown = one.status == 0 ? station.output : station.errors;
        // Searches for a part, since the version number and the rest of the usage text may change.
        EXPECT_NE(shown.find(one.says), std::string::npos) << one.arguments[0] << ": " << shown;
        // A mistake must also print the usage on standard error, after its own message or around
        // it.
        if (one.status == 2) {
            EXPECT_NE(station.errors.find("usage: "), std::string::npos);
        }
    }
}
