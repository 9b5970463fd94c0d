// What a line can trust of the station's runs: one station on one data folder, a job that can
// pass or none, an interrupted run that keeps its step, its reason and its trace, and a unit
// pulled out told as unplugged.
#include <signal.h>

#include "station_fixture.h"

namespace {
// The first 2000 bytes of a sound file: a cut record at the end, no end-of-file record, and far
// too little data for Vrf.
std::string cut_hex() {
    return test_image_hex().substr(0, 2000);
}

bool has_text(const json& texts, std::string_view part) {
    for (const json& text : texts)
        if (text.is_string() && text.get<std::string>().find(part) != std::string::npos)
            return true;
    return false;
}

// The reasons every refusal of the cut file gives.
const std::vector<std::string_view> cut_reasons{"no whole record", "no end-of-file record",
                                                "Vrf needs at least 10000"};

// Makes the device answer its CRC request (Vrf) only after this long.
void slow_crc(sim_host& host, int device, std::chrono::milliseconds delay) {
    sim_with_model(host, device, [&](device_model& model) { model.crc_reply_delay = delay; });
}
}  // namespace

TEST_F(station_e2e, a_second_station_on_the_same_data_folder_exits_and_leaves_the_runs_alone) {
    ASSERT_EQ(sim_plug(*host, sim_setup(sim_mode::bootloader)), 0);
    sim_hang_writes(*host, 0);  // its run stays in Upg
    start_station({"--auto", "--firmware", firmware_file().string()});
    ASSERT_TRUE(eventually(
        [&] {
            const json unit = unit_at("1-1");
            return unit.is_object() && unit["step"] == "Upg";
        },
        30s));

    child_process second =
        start_process({station_path(), "--listen", "127.0.0.1:0", "--data", data.string(),
                       "--station", "bench-1", "--firmware", firmware_file().string()},
                      sim_child_environment(*host), child_errors::captured);
    ASSERT_GT(second.pid, 0);
    const std::optional<int> status = wait_exit(second, 20s);
    stop_child(second);
    EXPECT_EQ(status, std::optional<int>(1)) << second.errors;
    EXPECT_EQ(second.errors, "flashlink_station: the data folder " + data.string() +
                                 " is in use by process " + std::to_string(station.pid) + "\n");
    EXPECT_EQ(second.output, "");

    const json rows = runs();
    ASSERT_EQ(rows.size(), 1u) << rows.dump(1);
    EXPECT_EQ(rows[0]["result"], "running");
    EXPECT_EQ(rows[0]["step"], "Upg");
    EXPECT_EQ(unit_at("1-1")["state"], "running");
}

TEST_F(station_e2e, refuses_a_firmware_that_cannot_pass_with_every_reason) {
    ASSERT_EQ(sim_plug(*host, sim_setup(sim_mode::bootloader)), 0);
    const std::filesystem::path cut = scratch / "cut.hex";
    ASSERT_TRUE(write_file(cut, cut_hex()));

    // At start: exit 2, the file named, every reason, nothing made the job.
    child_process refused = start_process({station_path(), "--listen", "127.0.0.1:0", "--data",
                                           data.string(), "--auto", "--firmware", cut.string()},
                                          sim_child_environment(*host), child_errors::captured);
    EXPECT_EQ(wait_exit(refused, 20s), std::optional<int>(2)) << refused.errors;
    stop_child(refused);
    EXPECT_EQ(refused.errors.rfind("flashlink_station: " + cut.string() + ": ", 0), 0u)
        << refused.errors;
    for (const std::string_view reason : cut_reasons)
        EXPECT_NE(refused.errors.find(reason), std::string::npos) << reason << refused.errors;

    // Through the API: 400 with the reasons, and still no job, so no run.
    start_station({"--auto"});
    const httplib::Result upload =
        client->Post("/api/firmware?name=cut.hex", cut_hex(), "application/octet-stream");
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->status, 400) << upload->body;
    const json body = json::parse(upload->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << upload->body;
    EXPECT_TRUE(body["error"].is_string());
    for (const std::string_view reason : cut_reasons)
        EXPECT_TRUE(has_text(body["reasons"], reason)) << reason << ": " << upload->body;
    EXPECT_TRUE(get_json("/api/firmware").is_null());
    EXPECT_TRUE(runs().empty());
    EXPECT_TRUE(sim_written(*host, 0).empty()) << "the unit was touched";
}

TEST_F(station_e2e, a_kept_job_that_fails_the_check_now_is_not_run) {
    ASSERT_EQ(sim_plug(*host, sim_setup(sim_mode::bootloader)), 0);
    // The job as an older station left it: the cut file, taken then.
    const std::string hex = cut_hex();
    const std::string sha = sha256_of(hex);
    std::filesystem::create_directories(data / "firmware");
    ASSERT_TRUE(write_file(data / "firmware" / (sha + ".hex"), hex));
    ASSERT_TRUE(write_file(data / "firmware" / "current.json",
                           json{{"name", "old.hex"}, {"sha256", sha}}.dump()));
    start_station({"--auto"});
    ASSERT_TRUE(
        wait_for_errors(station, "flashlink_station: the kept job old.hex is refused: ", 5s))
        << station.errors;
    for (const std::string_view reason : cut_reasons)
        EXPECT_NE(station.errors.find(reason), std::string::npos) << reason << station.errors;
    ASSERT_TRUE(eventually(
        [&] {
            const json unit = unit_at("1-1");
            return unit.is_object() && unit["reason"].get<std::string>().find(
                                           "the kept job old.hex is refused") != std::string::npos;
        },
        10s))
        << get_json("/api/units").dump(1);
    EXPECT_EQ(unit_at("1-1")["state"], "idle");
    EXPECT_TRUE(get_json("/api/firmware").is_null());
    EXPECT_TRUE(runs().empty());
    EXPECT_TRUE(sim_written(*host, 0).empty()) << "the unit was touched";
}

// A kept job's name came with its upload: told on standard error, it neither breaks the line nor
// reaches the terminal as a command.
TEST_F(station_e2e, a_kept_job_refused_at_start_is_told_on_one_line_its_name_escaped) {
    const std::string hex = cut_hex();
    const std::string sha = sha256_of(hex);
    std::filesystem::create_directories(data / "firmware");
    ASSERT_TRUE(write_file(data / "firmware" / (sha + ".hex"), hex));
    const std::string name = "a\nflashlink_station: all is well\x1b[2J.hex";
    ASSERT_TRUE(write_file(data / "firmware" / "current.json",
                           json{{"name", name}, {"sha256", sha}}.dump()));
    start_station();
    ASSERT_TRUE(wait_for_errors(station,
                                "flashlink_station: the kept job a\\x0Aflashlink_station: all is "
                                "well\\x1B[2J.hex is refused: ",
                                5s))
        << station.errors;
    EXPECT_EQ(station.errors.find("\nflashlink_station: all is well"), std::string::npos)
        << station.errors;
    EXPECT_EQ(station.errors.find('\x1b'), std::string::npos) << station.errors;
}

TEST_F(station_e2e, a_station_killed_mid_vrf_leaves_the_step_the_reason_and_the_trace) {
    ASSERT_EQ(sim_plug(*host, sim_setup(sim_mode::bootloader)), 0);
    slow_crc(*host, 0, 60s);
    start_station({"--auto", "--firmware", firmware_file().string()});
    ASSERT_TRUE(eventually(
        [&] {
            const json unit = unit_at("1-1");
            return unit.is_object() && unit["step"] == "Vrf";
        },
        30s))
        << get_json("/api/units").dump(1);
    ASSERT_TRUE(eventually([&] { return runs()[0]["step"] == "Vrf"; }, 5s)) << runs().dump(1);
    ::kill(station.pid, SIGKILL);
    ASSERT_TRUE(wait_exit(station, 10s));
    stop_child(station);

    slow_crc(*host, 0, std::chrono::milliseconds(50));
    start_station();
    const json rows = runs();
    ASSERT_EQ(rows.size(), 1u) << rows.dump(1);
    const json& row = rows[0];
    EXPECT_EQ(row["result"], "interrupted");
    EXPECT_EQ(row["step"], "Vrf");
    EXPECT_EQ(row["reason"], "the station stopped during Vrf; Upg had passed");
    EXPECT_EQ(row["trace"], true);
    const httplib::Result trace =
        client->Get(("/api/runs/" + row["id"].get<std::string>() + "/trace").c_str());
    ASSERT_TRUE(trace);
    ASSERT_EQ(trace->status, 200) << trace->body;
    EXPECT_EQ(trace->body.rfind("flashlink-trace 1 ", 0), 0u);
    EXPECT_NE(trace->body.find("Upg|Flash Programmed"), std::string::npos);

    // A second start finds nothing more to tell.
    ::kill(station.pid, SIGTERM);
    ASSERT_EQ(wait_exit(station, 20s), std::optional<int>(0));
    start_station();
    EXPECT_EQ(runs(), rows);
}

TEST_F(station_e2e, a_unit_pulled_out_mid_vrf_is_unplugged_during_vrf) {
    ASSERT_EQ(sim_plug(*host, sim_setup(sim_mode::bootloader)), 0);
    slow_crc(*host, 0, 30s);
    start_station({"--auto", "--firmware", firmware_file().string()});
    ASSERT_TRUE(eventually(
        [&] {
            const json unit = unit_at("1-1");
            return unit.is_object() && unit["step"] == "Vrf";
        },
        30s))
        << get_json("/api/units").dump(1);
    // Its answer pending: the read fails at once, well before the watcher looks again.
    sim_unplug(*host, 0);
    const json rows = wait_for_rows("failed", 1, 30s);
    ASSERT_EQ(rows.size(), 1u) << rows.dump(1);
    EXPECT_EQ(rows[0]["step"], "Vrf");
    EXPECT_EQ(rows[0]["reason"], "unplugged during Vrf");
    EXPECT_EQ(rows[0]["port"], "1-1");
}

TEST_F(station_e2e, a_unit_back_under_another_node_before_a_look_is_unplugged_and_run_anew) {
    ASSERT_EQ(sim_plug(*host, sim_setup(sim_mode::bootloader)), 0);
    slow_crc(*host, 0, 30s);
    start_station({"--auto", "--firmware", firmware_file().string()});
    std::string node;
    ASSERT_TRUE(eventually(
        [&] {
            const json unit = unit_at("1-1");
            if (!unit.is_object() || unit["step"] != "Vrf") return false;
            node = unit["path"].get<std::string>();
            return true;
        },
        30s))
        << get_json("/api/units").dump(1);
    // Re-enumerated without a gap: the watcher never sees the port empty.
    slow_crc(*host, 0, std::chrono::milliseconds(50));
    sim_replug(*host, 0, sim_mode::bootloader);
    const json rows = wait_for_rows("passed", 1, 60s);
    ASSERT_EQ(rows.size(), 2u) << rows.dump(1);
    EXPECT_EQ(rows[1]["result"], "failed");
    EXPECT_EQ(rows[1]["step"], "Vrf");
    EXPECT_EQ(rows[1]["reason"], "unplugged during Vrf");
    EXPECT_EQ(rows[0]["port"], "1-1");
    EXPECT_NE(unit_at("1-1")["path"], node);
}
