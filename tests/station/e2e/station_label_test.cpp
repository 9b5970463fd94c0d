// A run's label as the station serves it: the QR code of its PNG read back by a real scanner
// program (zbarimg) as the run's page under --public-url or the listen address, its SVG well-formed
// XML that holds a serial number with markup as text, refusals for runs the record does not hold,
// and the mistakes of --public-url.
#include "shell_command.h"
#include "station_fixture.h"

namespace {
const std::string unknown_run = "0123456789abcdef0123456789abcdef";
}  // namespace

class station_label : public station_e2e {
protected:
    // Plugs one unit (with `serial`, "" for the simulator's own), starts the station with its
    // job, auto mode and `arguments`, and waits for the run to pass: its row.
    json passed_run(const std::string& serial, const std::vector<std::string>& arguments) {
        sim_device_setup setup = sim_setup(sim_mode::bootloader);
        setup.serial = serial;
        EXPECT_EQ(sim_plug(*host, setup), 0);
        std::vector<std::string> all{"--auto", "--firmware", firmware_file().string()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        start_station(all);
        const json rows = wait_for_rows("passed", 1, 60s);
        return rows.empty() ? json() : rows[0];
    }

    // GET label.png of `id`, checked as an image of its run, and what zbarimg reads from it.
    std::string scanned_label(const json& row) {
        const std::string id = row["id"];
        const httplib::Result got = client->Get("/api/runs/" + id + "/label.png");
        if (!got) {
            ADD_FAILURE() << "no answer";
            return "";
        }
        EXPECT_EQ(got->status, 200) << got->body;
        EXPECT_EQ(got->get_header_value("Content-Type"), "image/png");
        EXPECT_EQ(got->get_header_value("Content-Disposition"),
                  "inline; filename=\"" + row["serial"].get<std::string>() + "-" + id + ".png\"");
        const std::filesystem::path png = scratch / "label.png";
        EXPECT_TRUE(write_file(png, got->body));
        return output_of(std::string(ZBARIMG_PATH) + " --quiet --raw " + quoted(png) +
                         " 2>/dev/null");
    }
};

// A serial number beyond ASCII is the unit's as it gave it, in the units, the row and the label's
// text, whatever locale the station was started in (a service's is often "C").
TEST_F(station_label, a_serial_number_beyond_ascii_is_kept_in_a_c_locale) {
    const std::string serial = "Ünï-серия-😀-42";
    environment.push_back("LC_ALL=C");
    const json row = passed_run(serial, {});
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(row["serial"], serial);
    const json units = get_json("/api/units");
    ASSERT_TRUE(units.is_array() && units.size() == 1) << units.dump();
    EXPECT_EQ(units[0]["serial"], serial);
    const httplib::Result svg =
        client->Get("/api/runs/" + row["id"].get<std::string>() + "/label.svg");
    ASSERT_TRUE(svg);
    EXPECT_NE(svg->body.find(">" + serial + "</text>"), std::string::npos) << svg->body;
}

TEST_F(station_label, its_qr_code_holds_the_runs_page_under_the_public_url_given) {
    // A trailing slash is dropped: the code holds one '/' before "runs".
    const json row = passed_run("", {"--public-url", "https://line-3.example:8443/station/"});
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(scanned_label(row),
              "https://line-3.example:8443/station/runs/" + row["id"].get<std::string>() + "\n");
}

TEST_F(station_label, its_qr_code_holds_the_runs_page_under_the_listen_address_by_default) {
    const json row = passed_run("", {});
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(scanned_label(row), "http://127.0.0.1:" + std::to_string(port) + "/runs/" +
                                      row["id"].get<std::string>() + "\n");
}

TEST_F(station_label, its_svg_is_xml_holding_a_serial_with_markup_as_text) {
    const std::string serial = R"s(<i>"&amp;'</i>)s";
    const json row = passed_run(serial, {});
    ASSERT_TRUE(row.is_object());
    const std::string id = row["id"];
    const httplib::Result got = client->Get("/api/runs/" + id + "/label.svg");
    ASSERT_TRUE(got);
    ASSERT_EQ(got->status, 200) << got->body;
    EXPECT_EQ(got->get_header_value("Content-Type"), "image/svg+xml");
    // Nothing of the serial number but its letters and digits reaches the file's name.
    EXPECT_EQ(got->get_header_value("Content-Disposition"),
              "inline; filename=\"i_amp_i-" + id + ".svg\"");
    EXPECT_NE(got->body.find("&lt;i&gt;&quot;&amp;amp;&apos;&lt;/i&gt;"), std::string::npos)
        << got->body;
    // Parsed as XML, the serial number is one text element's content, as it was given.
    ASSERT_TRUE(write_file(scratch / "label.svg", got->body));
    const std::string script =
        "import sys, xml.etree.ElementTree as tree\n"
        "root = tree.parse(sys.argv[1]).getroot()\n"
        "texts = [e.text for e in root.iter('{http://www.w3.org/2000/svg}text')]\n"
        "print(len(list(root.iter())), repr(texts[0]))\n";
    ASSERT_TRUE(write_file(scratch / "read.py", script));
    EXPECT_EQ(output_of(std::string(PYTHON_PATH) + " " + quoted(scratch / "read.py") + " " +
                        quoted(scratch / "label.svg") + " 2>&1"),
              "8 " + std::string(R"s('<i>"&amp;\'</i>')s") + "\n");
}

TEST_F(station_label, refuses_a_run_the_record_does_not_hold_as_json_404) {
    const json row = passed_run("", {});
    ASSERT_TRUE(row.is_object());
    const std::string id = row["id"];
    // Sent as they are: no client's clean-up of "../" comes between.
    const std::vector<std::string> paths{
        "/api/runs/" + unknown_run + "/label.png",
        "/api/runs/" + unknown_run + "/label.svg",
        "/api/runs/../label.png",
        "/api/runs/..%2F" + id + "/label.svg",
        "/api/runs/" + id + "%2F..%2F" + id + "/label.png",
        "/api/runs/%2e%2e/label.svg",
        "/api/runs//label.png",
    };
    for (const std::string& path : paths) {
        const std::string answer = raw_exchange(
            port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(answer_status(answer), 404) << path << ":\n" << answer;
        EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos) << path;
        const std::size_t body = answer.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos) << path;
        const json refusal = json::parse(answer.substr(body + 4), nullptr, false);
        EXPECT_TRUE(refusal.is_object() && refusal["error"].is_string()) << path << answer;
    }
    // The run itself has both.
    for (const char* kind : {"/label.png", "/label.svg"}) {
        const httplib::Result got = client->Get("/api/runs/" + id + kind);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, 200) << kind;
    }
}

TEST_F(station_label, is_read_as_a_run_is_under_the_station_tokens) {
    const std::string token = "a-label-token";
    const std::filesystem::path tokens = scratch / "tokens";
    ASSERT_TRUE(write_file(tokens, sha256_of(token) + " operator line-3\n"));
    headers = {{"Authorization", "Bearer " + token}};
    const json row = passed_run("", {"--token-file", tokens.string()});
    ASSERT_TRUE(row.is_object());
    const std::string path = "/api/runs/" + row["id"].get<std::string>() + "/label.png";
    const httplib::Result without = client->Get(path);
    ASSERT_TRUE(without);
    EXPECT_EQ(without->status, 401) << without->body;
    EXPECT_EQ(without->get_header_value("Content-Type"), "application/json");
    const httplib::Result with = client->Get(path, headers);
    ASSERT_TRUE(with);
    EXPECT_EQ(with->status, 200) << with->body;
    EXPECT_EQ(with->get_header_value("Content-Type"), "image/png");
}

struct bad_public_url {
    std::string value;
    std::string says;  // after "flashlink_station: --public-url 'VALUE' "
};

TEST_F(station_label, a_bad_public_url_is_a_mistake_of_the_command_line) {
    const std::vector<bad_public_url> table{
        {"ftp://station.example", "is neither http:// nor https://"},
        {"station.example:8780", "is neither http:// nor https://"},
        {"http//station.example", "is neither http:// nor https://"},
        {"http://", "names no host"},
        {"http:///runs", "names no host"},
        {"https://:8443", "names no host"},
        {"http://[]:80", "names no host"},
        {"http://station.example/?run=1", "holds a query ('?')"},
        {"http://station.example/#top", "holds a fragment ('#')"},
        {"http://user:pw@station.example", "holds a user name"},
        {"http://station.example:", "has an empty port"},
        {"http://station.example:0", "has a port outside 1 to 65535"},
        {"http://station.example:65536", "has a port outside 1 to 65535"},
        {"http://station.example:80a", "has a port outside 1 to 65535"},
        {"http://[::1", "has an unclosed '['"},
        {"http://station example", "holds a space or a control character"},
        {"http://station.example/" + std::string(300, 'a'),
         "is too long for a run's URL to fit the label's QR code"},
    };
    for (const bad_public_url& one : table) {
        child_process refused = start_process({station_path(), "--listen", "127.0.0.1:0", "--data",
                                               data.string(), "--public-url", one.value},
                                              sim_child_environment(*host), child_errors::captured);
        EXPECT_EQ(wait_exit(refused, 20s), std::optional<int>(2)) << one.value;
        EXPECT_EQ(refused.errors.rfind("flashlink_station: --public-url '" + one.value + "' " +
                                           one.says + "\nusage: flashlink_station",
                                       0),
                  0u)
            << one.value << ":\n"
            << refused.errors;
        EXPECT_EQ(refused.output, "") << one.value;
    }
    // Nothing was made in the data folder for them.
    EXPECT_FALSE(std::filesystem::exists(data));
}
