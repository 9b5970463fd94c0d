// The station over HTTPS (--tls-cert, --tls-key): a certificate made for the test, trusted by the
// client alone; plain HTTP on the same port gets nothing, and the origin of a change is https.
// Certificate files it cannot use are refused before the station makes anything.
#include "station_fixture.h"
#include "test_certificate.h"

class station_tls : public station_e2e {
protected:
    void SetUp() override {
        station_e2e::SetUp();
        cert = scratch / "station.crt";
        key = scratch / "station.key";
        ASSERT_TRUE(write_self_signed(cert, key));
    }

    std::filesystem::path cert;
    std::filesystem::path key;
};

TEST_F(station_tls, answers_over_https_only_and_takes_changes_from_its_https_origin) {
    start_station({"--tls-cert", cert.string(), "--tls-key", key.string()});
    const json status = get_json("/api/status");
    EXPECT_EQ(status["station"], "bench-1");
    EXPECT_EQ(status["auto"], false);

    // Plain HTTP on the same port: the handshake fails, no HTTP answer comes.
    httplib::Client plain("127.0.0.1", port);
    plain.set_connection_timeout(5, 0);
    plain.set_read_timeout(5, 0);
    const httplib::Result refused = plain.Get("/api/status");
    EXPECT_FALSE(refused) << refused->status << " " << refused->body;

    // A change names the station's own origin: https, not http, on its port.
    const std::string site = "localhost:" + std::to_string(port);
    const auto post_auto = [&](const std::string& origin) {
        const httplib::Headers named{{"Host", site}, {"Origin", origin}};
        return client->Post("/api/auto", named, R"({"on": true})", "application/json");
    };
    const httplib::Result from_http = post_auto("http://" + site);
    ASSERT_TRUE(from_http);
    EXPECT_EQ(from_http->status, 403) << from_http->body;
    EXPECT_EQ(get_json("/api/status")["auto"], false);
    const httplib::Result from_https = post_auto("https://" + site);
    ASSERT_TRUE(from_https);
    EXPECT_EQ(from_https->status, 200) << from_https->body;
    EXPECT_EQ(get_json("/api/status")["auto"], true);
}

struct unusable_tls_case {
    std::string what;
    std::string cert;  // file names in the scratch folder
    std::string key;
    std::string says;  // on standard error, after "flashlink_station: "
};

TEST_F(station_tls, refuses_certificate_files_it_cannot_use_before_it_makes_anything) {
    write_file(scratch / "garbage.pem", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n");
    // A key of another certificate.
    ASSERT_TRUE(write_self_signed(scratch / "other.crt", scratch / "other.key"));
    const std::string use_failed = " as a TLS certificate and its key";
    const std::vector<unusable_tls_case> table{
        {"no certificate file", "missing.crt", "station.key",
         "cannot read the TLS certificate " + (scratch / "missing.crt").string()},
        {"no key file", "station.crt", "missing.key",
         "cannot read the TLS key " + (scratch / "missing.key").string()},
        {"a folder for the key", "station.crt", ".",
         "cannot read the TLS key " + (scratch / ".").string()},
        {"no certificate in the file", "garbage.pem", "station.key", use_failed},
        {"a key of another certificate", "station.crt", "other.key",
         use_failed + ": key values mismatch"},
        {"certificate and key swapped", "station.key", "station.crt", use_failed},
    };
    for (const unusable_tls_case& one : table) {
        child_process refused = start_process(
            {station_path(), "--listen", "127.0.0.1:0", "--data", data.string(), "--tls-cert",
             (scratch / one.cert).string(), "--tls-key", (scratch / one.key).string()},
            {}, child_errors::captured);
        EXPECT_EQ(wait_exit(refused, 10s), std::optional<int>(2)) << one.what;
        EXPECT_EQ(refused.errors.rfind("flashlink_station: ", 0), 0u) << one.what;
        EXPECT_NE(refused.errors.find(one.says), std::string::npos)
            << one.what << ": " << refused.errors;
        EXPECT_NE(refused.errors.find("usage: "), std::string::npos) << one.what;
        EXPECT_EQ(refused.output, "") << one.what;
        EXPECT_FALSE(std::filesystem::exists(data)) << one.what << ": the data folder was made";
    }
}
