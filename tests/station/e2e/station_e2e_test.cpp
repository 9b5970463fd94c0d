// The station's runs end to end: units on the simulated bus programmed through flashlink, the
// record's rows, traces, and what a stop or a kill of the station leaves behind.
#include <signal.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "pg_cluster.h"
#include "station_fixture.h"

namespace {
const httplib::Headers no_headers;

// The first bytes of a flash as the test image should have left them.
bool holds_image(const std::vector<std::uint8_t>& flash) {
    const std::vector<std::uint8_t> image = test_image();
    return flash.size() >= image.size() && std::equal(image.begin(), image.end(), flash.begin());
}

std::size_t count_result(const json& rows, std::string_view result) {
    return static_cast<std::size_t>(std::count_if(
        rows.begin(), rows.end(), [&](const json& row) { return row["result"] == result; }));
}

std::vector<std::uint8_t> model_flash(sim_host& host, int device) {
    std::vector<std::uint8_t> flash;
    sim_with_model(host, device, [&](device_model& model) { flash = model.flash; });
    return flash;
}
}  // namespace

TEST_F(station_e2e, auto_mode_programs_every_bootloader_unit_once_with_the_uploaded_firmware) {
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(sim_plug(*host, sim_setup(sim_mode::bootloader)), i);
    start_station();
    const std::string hex = test_image_hex();
    const httplib::Result upload =
        client->Post("/api/firmware?name=app%20v1.hex", hex, "application/octet-stream");
    ASSERT_TRUE(upload);
    ASSERT_EQ(upload->status, 200) << upload->body;
    const json job = json::parse(upload->body);
    EXPECT_EQ(job["sha256"], sha256_of(hex));
    EXPECT_EQ(job["name"], "app v1.hex");
    EXPECT_EQ(job["size"], hex.size());
    EXPECT_TRUE(job["header"].is_null());
    EXPECT_EQ(job["warnings"], json::array());
    EXPECT_EQ(get_json("/api/firmware"), job);

    // The event stream, read beside the runs until the fourth run has ended.
    std::atomic<bool> subscribed{false};
    std::string events;
    std::jthread listener([&] {
        httplib::Client stream("127.0.0.1", port);
        stream.set_read_timeout(90, 0);
        stream.Get("/api/events", [&](const char* data, std::size_t length) {
            events.append(data, length);
            subscribed = true;
            std::size_t ends = 0;
            for (std::size_t at = 0;
                 (at = events.find("event: run-end\n", at)) != std::string::npos; ++at)
                ++ends;
            return ends < 4;
        });
    });
    ASSERT_TRUE(eventually([&] { return subscribed.load(); }, 10s));

    const httplib::Result on = client->Post("/api/auto", R"({"on": true})", "application/json");
    ASSERT_TRUE(on);
    EXPECT_EQ(on->status, 200);

    json rows = wait_for_rows("passed", 4, 90s);
    ASSERT_EQ(rows.size(), 4u) << rows.dump(1);
    listener.join();  // (a failed assertion before this joins it on the way out)
    EXPECT_EQ(events.rfind("event: units\ndata: [", 0), 0u) << events.substr(0, 200);
    EXPECT_NE(events.find("event: auto\ndata: {\"on\":true}\n\n"), std::string::npos);
    EXPECT_NE(events.find("event: run-start\ndata: {"), std::string::npos);
    EXPECT_NE(events.find("\"state\":\"running\",\"step\":\"Upg\""), std::string::npos);
    EXPECT_NE(events.find("\"done\":" + std::to_string(hex.size())), std::string::npos)
        << "no unit event with Upg's last progress";

    std::set<std::string> serials;
    for (const json& row : rows) {
        EXPECT_EQ(row["firmware_sha256"], sha256_of(hex));
        EXPECT_EQ(row["firmware_name"], "app v1.hex");
        EXPECT_EQ(row["station"], "bench-1");
        EXPECT_EQ(row["version"], "BL v1.04");
        EXPECT_EQ(row["trace"], false);
        serials.insert(row["serial"].get<std::string>());
        // Traces of passed runs are not kept.
        const httplib::Result trace =
            client->Get(("/api/runs/" + row["id"].get<std::string>() + "/trace").c_str());
        ASSERT_TRUE(trace);
        EXPECT_EQ(trace->status, 404);
    }
    EXPECT_EQ(serials, (std::set<std::string>{"SIM0001", "SIM0002", "SIM0003", "SIM0004"}));
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(holds_image(model_flash(*host, i))) << "device " << i;

    const json units = get_json("/api/units");
    ASSERT_EQ(units.size(), 4u);
    for (const json& unit : units) {
        EXPECT_EQ(unit["state"], "passed");
        EXPECT_EQ(unit["mode"], "bootloader");
        EXPECT_TRUE(unit["run"].is_string());
    }
    const json status = get_json("/api/status");
    EXPECT_EQ(status["passed"], 4);
    EXPECT_EQ(status["failed"], 0);
    EXPECT_EQ(status["auto"], true);
    EXPECT_EQ(status["station"], "bench-1");
    EXPECT_EQ(status["session"]["passed"], 4);
    EXPECT_EQ(status["session"]["failed"], 0);

    // A unit that passed is not run again while it stays plugged in.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(runs("?limit=1000").size(), 4u);
}

TEST_F(station_e2e,
       a_unit_that_vanishes_mid_upg_fails_with_a_replayable_trace_and_runs_again_when_back) {
    const int device = sim_plug(*host, sim_setup(sim_mode::bootloader));
    ASSERT_EQ(device, 0);
    sim_unplug_after_reports(*host, device, 60);
    start_station({"--auto", "--firmware", firmware_file().string()});

    const json rows = wait_for_rows("failed", 1, 60s);
    ASSERT_EQ(rows.size(), 1u) << rows.dump(1);
    const json& row = rows[0];
    EXPECT_EQ(row["step"], "Upg");
    EXPECT_EQ(row["reason"], "unplugged during Upg");
    EXPECT_EQ(row["serial"], "SIM0001");
    EXPECT_EQ(row["trace"], true);
    EXPECT_EQ(unit_at("1-1"), nullptr) << "the unit left the bus";

    const httplib::Result trace =
        client->Get(("/api/runs/" + row["id"].get<std::string>() + "/trace").c_str());
    ASSERT_TRUE(trace);
    ASSERT_EQ(trace->status, 200);
    const std::filesystem::path kept = scratch / "kept.trace";
    ASSERT_TRUE(write_file(kept, trace->body));

    // The kept trace plays the unit back: the same session writes the same reports up to the
    // moment the unit left, and the replay ends where the trace does (a report that differed
    // would stop it earlier, and say so).
    child_process replay = start_process({"/usr/bin/env", "-u", "LD_PRELOAD", "-u", "UMOCKDEV_DIR",
                                          sim_path(), "--replay", kept.string(), "--", "b"},
                                         {}, child_errors::captured);
    ASSERT_TRUE(try_read_until(replay, "->", 20s)) << replay.errors;
    send_line(replay, "Upg " + firmware_file().string());
    EXPECT_TRUE(wait_exit(replay, 60s)) << printable(replay.output) << replay.errors;
    EXPECT_NE(replay.output.find("Ers|Flash Erased"), std::string::npos);
    EXPECT_EQ(replay.errors.find("differs"), std::string::npos) << replay.errors;
    EXPECT_NE(replay.errors.find("has no counterpart: the trace ends before it"), std::string::npos)
        << replay.errors;

    // Plugged in again on the same port: a new unit there, run again.
    sim_unplug_after_reports(*host, device, -1);
    sim_replug(*host, device, sim_mode::bootloader);
    const json again = wait_for_rows("passed", 1, 60s);
    EXPECT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0]["result"], "passed");
    EXPECT_TRUE(holds_image(model_flash(*host, device)));
    EXPECT_EQ(get_json("/api/status")["failed"], 1);
}

TEST_F(station_e2e, a_killed_station_keeps_its_finished_rows_and_a_stopped_one_records_the_stop) {
    ASSERT_EQ(sim_plug(*host, sim_setup(sim_mode::bootloader)), 0);
    ASSERT_EQ(sim_plug(*host, sim_setup(sim_mode::bootloader)), 1);
    // The second unit takes no report, so its run stays in Upg until the station goes.
    sim_hang_writes(*host, 1);
    const auto in_upg = [&] {
        const json unit = unit_at("1-2");
        return unit.is_object() && unit["state"] == "running" && unit["step"] == "Upg";
    };
    start_station({"--auto", "--firmware", firmware_file().string()});
    wait_for_rows("passed", 1, 60s);
    ASSERT_TRUE(eventually(in_upg, 30s)) << get_json("/api/units").dump(1);
    ::kill(station.pid, SIGKILL);
    ASSERT_TRUE(wait_exit(station, 10s));

    start_station();
    json rows = runs();
    ASSERT_EQ(rows.size(), 2u) << rows.dump(1);
    EXPECT_EQ(count_result(rows, "passed"), 1u);
    EXPECT_EQ(count_result(rows, "interrupted"), 1u);
    std::string passed_at;
    for (const json& row : rows) {
        if (row["result"] == "passed") {
            EXPECT_EQ(row["serial"], "SIM0001");
            passed_at = row["started_at"];
        }
    }
    // The new session has run nothing yet; the day holds the passed run unless midnight came
    // between, and the station's totals hold it whatever the time.
    const json status = get_json("/api/status");
    EXPECT_EQ(status["passed"], 1);
    EXPECT_EQ(status["session"]["passed"], 0);
    EXPECT_GT(status["session"]["since"].get<std::string>(), passed_at);
    const std::string day_since = status["day"]["since"];
    EXPECT_EQ(status["day"]["passed"], passed_at >= day_since ? 1 : 0) << day_since;

    // The killed station's flashlink was told to stop; its write ends once the unit is gone.
    sim_unplug(*host, 1);
    std::this_thread::sleep_for(1s);
    sim_replug(*host, 1, sim_mode::bootloader);
    sim_hang_writes(*host, 1);
    ASSERT_TRUE(eventually([&] { return unit_at("1-2").is_object(); }, 10s));

    // A run the station is stopped in the middle of is recorded as stopped, and it exits 0.
    const httplib::Result program =
        client->Post("/api/program", R"({"ports": ["1-2"]})", "application/json");
    ASSERT_TRUE(program);
    ASSERT_EQ(program->status, 202) << program->body;
    EXPECT_EQ(json::parse(program->body)["started"], json::array({"1-2"}));
    ASSERT_TRUE(eventually(in_upg, 30s)) << get_json("/api/units").dump(1);
    ::kill(station.pid, SIGTERM);
    EXPECT_EQ(wait_exit(station, 20s), std::optional<int>(0)) << station.errors;

    sim_unplug(*host, 1);
    start_station();
    rows = runs("?result=stopped");
    ASSERT_EQ(rows.size(), 1u) << runs().dump(1);
    EXPECT_EQ(rows[0]["step"], "Upg");
    EXPECT_EQ(rows[0]["serial"], "SIM0002");
    EXPECT_EQ(runs().size(), 3u);
}

// Through flashlink_sim, as a person would start it: a main-mode unit is shown and left alone,
// and a serial number holding markup and quotes comes back as it is in JSON and CSV.
TEST(station_on_the_simulated_bus, leaves_main_mode_alone_and_keeps_a_serial_number_as_data) {
    const std::filesystem::path scratch = make_scratch_folder("flashlink_station_sim_");
    ASSERT_FALSE(scratch.empty());
    const std::filesystem::path firmware = scratch / "app.hex";
    ASSERT_TRUE(write_file(firmware, test_image_hex()));
    const std::string serial = R"(<b>"x'&amp;</b>)";
    const std::filesystem::path dump = scratch / "dump";
    child_process sim = start_process(
        {sim_path(), "--device", "mode=main,serial=MAIN1", "--device", "serial=" + serial,
         "--flash-dump", dump.string(), "--exec", station_path(), "--listen", "127.0.0.1:0",
         "--data", (scratch / "data").string(), "--auto", "--firmware", firmware.string()},
        {}, child_errors::captured);
    const std::optional<int> port = listening_port(sim);
    ASSERT_TRUE(port) << sim.errors;
    httplib::Client client("127.0.0.1", *port);

    json rows;
    ASSERT_TRUE(eventually(
        [&] {
            const httplib::Result got = client.Get("/api/runs?result=passed");
            if (got && got->status == 200) rows = json::parse(got->body);
            return rows.size() == 1;
        },
        60s))
        << sim.errors;
    EXPECT_EQ(rows[0]["serial"], serial);
    EXPECT_EQ(rows[0]["port"], "1-2");
    const httplib::Result csv = client.Get("/api/runs.csv");
    ASSERT_TRUE(csv);
    EXPECT_NE(csv->body.find(R"("<b>""x'&amp;</b>")"), std::string::npos) << csv->body;

    const httplib::Result units = client.Get("/api/units");
    ASSERT_TRUE(units);
    const json listed = json::parse(units->body);
    ASSERT_EQ(listed.size(), 2u) << listed.dump(1);
    for (const json& unit : listed) {
        if (unit["serial"] == "MAIN1") {
            EXPECT_EQ(unit["mode"], "main");
            EXPECT_EQ(unit["state"], "idle");
            EXPECT_TRUE(unit["run"].is_null());
        } else {
            EXPECT_EQ(unit["serial"], serial);
            EXPECT_EQ(unit["state"], "passed");
        }
    }
    EXPECT_EQ(json::parse(client.Get("/api/runs")->body).size(), 1u);

    ::kill(sim.pid, SIGTERM);
    EXPECT_EQ(wait_exit(sim, 20s), std::optional<int>(0)) << sim.errors;
    const std::vector<std::uint8_t> main_flash = file_bytes(dump.string() + ".1");
    const std::vector<std::uint8_t> programmed = file_bytes(dump.string() + ".2");
    EXPECT_TRUE(holds_image(programmed));
    ASSERT_GE(main_flash.size(), test_image().size());
    EXPECT_TRUE(std::all_of(main_flash.begin(), main_flash.begin() + 32 * 1024,
                            [](std::uint8_t b) { return b == 0xFF; }));
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
}

// The record on a PostgreSQL server (a throw-away cluster): the station's rows land there.
TEST_F(station_e2e, keeps_its_record_on_a_postgresql_server) {
    START_TEST_CLUSTER(cluster, error);
    ASSERT_EQ(sim_plug(*host, sim_setup(sim_mode::bootloader)), 0);
    start_station({"--db", cluster.url(), "--auto", "--firmware", firmware_file().string()});
    const json rows = wait_for_rows("passed", 1, 60s);
    ASSERT_EQ(rows.size(), 1u);
    const json status = get_json("/api/status");
    EXPECT_EQ(status["database"], "postgresql");
    EXPECT_EQ(status["spool"], 0);
    std::string stored;
    ASSERT_TRUE(
        cluster.execute("SELECT result || ' ' || firmware_sha256 FROM runs", error, &stored))
        << error;
    EXPECT_EQ(stored, "passed " + sha256_of(test_image_hex()));
}
