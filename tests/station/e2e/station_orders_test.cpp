// Work orders end to end: a unit programmed, rebooted, checked and counted under the active
// order, each serial once, on the simulated bus through the API.
#include <fstream>

#include "pg_cluster.h"
#include "station_fixture.h"
#include "trace_format.h"

namespace {

// A data file that ends inside a block, so that Dow pads its last one.
std::string calibration_bytes() {
    std::string bytes;
    // 61 bytes are two full 28-byte blocks and 5 bytes over. The values cycle through 40 printable
    // characters, 0x30 to 0x57, so none is zero and the padding can't be mistaken for data.
    for (int i = 0; i < 61; ++i)
        bytes.push_back(static_cast<char>(0x30 + i % 40));
    return bytes;
}

// The blocks Dow sends for `bytes`: 28-byte blocks, the last one zero-padded.
std::vector<std::uint8_t> dow_blocks(const std::string& bytes) {
    std::vector<std::uint8_t> blocks(bytes.begin(), bytes.end());
    // Rounds the size up to whole blocks: 61 bytes give (61 + 27) / 28 = 3 blocks, 84 bytes, the
    // last 23 of them zero. An exact multiple of 28 gets no extra block, and empty input stays
    // empty.
    blocks.resize((blocks.size() + 27) / 28 * 28, 0);
    return blocks;
}

// A unit waiting in its bootloader whose reboot takes 100 ms, well inside every --come-back used
// here. With `app_valid` false it never returns in main mode, which is how the tests make a run
// fail after programming.
sim_device_setup quick_reboot(std::string app_version = "", bool app_valid = true) {
    sim_device_setup setup = sim_setup(sim_mode::bootloader);
    setup.reboot_delay = std::chrono::milliseconds(100);
    setup.app_version = std::move(app_version);
    setup.app_valid = app_valid;
    return setup;
}

// Adds the order calls to the station fixture. A test starts its station, makes and activates an
// order, and only then turns auto mode on or asks for a run, so that the runs fall under that
// order.
class station_orders : public station_e2e {
protected:
    // Uploads the test image and, when given, a data file; makes and activates an order.
    json make_order(const std::string& number, int quantity, const std::string& expect,
                    const std::string& data, bool readback) {
        // The order names its firmware by SHA-256 alone, and the station refuses a hash it has no
        // upload for, so the upload comes first.
        const httplib::Result firmware =
            client->Post("/api/firmware?name=app.hex", test_image_hex(), "text/plain");
        EXPECT_TRUE(firmware && firmware->status == 200);
        json body{{"number", number},
                  {"firmware", sha256_of(test_image_hex())},
                  {"quantity", quantity},
                  {"readback", readback}};
        // An empty argument leaves its key out of the request altogether: the order then expects
        // no version, or has no data file.
        if (!expect.empty()) body["expect_version"] = expect;
        // Within this method `data` is the parameter, the file's bytes; it hides the fixture's
        // member of the same name, the station's data folder.
        if (!data.empty()) {
            const httplib::Result stored =
                client->Post("/api/data?name=cal.bin", data, "application/octet-stream");
            EXPECT_TRUE(stored && stored->status == 200);
            if (!stored) return nullptr;
            const json file = json::parse(stored->body);
            EXPECT_EQ(file["sha256"], sha256_of(data));
            EXPECT_EQ(file["size"], data.size());
            body["data"] = file["sha256"];
        }
        const httplib::Result made = client->Post("/api/orders", body.dump(), "application/json");
        EXPECT_TRUE(made && made->status == 201) << (made ? made->body : "no answer");
        // A fatal ASSERT can't be used in a function that returns a value, so a failure is handed
        // back as null and the callers stop on `made.is_object()`.
        if (!made || made->status != 201) return nullptr;
        const json order = json::parse(made->body);
        const httplib::Result active = client->Post(
            "/api/orders/" + order["id"].get<std::string>() + "/activate", "", "application/json");
        EXPECT_TRUE(active && active->status == 200);
        EXPECT_EQ(get_json("/api/status")["order"], order["id"]);
        // This is the order as it was answered on creation, before activation and before any run.
        // Its id stays good, but later counts and states must be read through `order()`.
        return order;
    }

    // Asks the station anew each time, so it can be polled inside `eventually` while runs finish.
    json order(const json& made) {
        return get_json("/api/orders/" + made["id"].get<std::string>());
    }

    // The ASSERT only leaves this helper: a test goes on after a failed switch, with the failure
    // recorded.
    void set_auto(bool on) {
        const httplib::Result answer =
            client->Post("/api/auto", json{{"on", on}}.dump(), "application/json");
        ASSERT_TRUE(answer && answer->status == 200);
    }
};

}  // namespace

TEST_F(station_orders, an_order_of_3_on_4_units_passes_3_checks_their_version_and_leaves_the_4th) {
    // The simulator numbers units in the order they are plugged, from 0; the loop over the models
    // at the end uses the same indices.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(sim_plug(*host, quick_reboot()), i);
    start_station({"--come-back", "5"});
    const std::string data = calibration_bytes();
    const json made = make_order("WO-2027-0042", 3, "FW v2.31", data, true);
    ASSERT_TRUE(made.is_object());
    EXPECT_EQ(made["state"], "open");
    EXPECT_EQ(made["passed"], 0);
    // Auto mode comes on only now that the order is active, with all four units already plugged
    // in, so they compete for its three places.
    set_auto(true);

    const json rows = wait_for_rows("passed", 3, 90s);
    // The third passed row and the order's own state are waited for separately, so the test
    // doesn't rely on both showing at the same moment.
    ASSERT_TRUE(eventually([&] { return order(made)["state"] == "done"; }, 20s))
        << order(made).dump(1) << station.errors;
    const json counted = order(made);
    EXPECT_EQ(counted["passed"], 3);
    EXPECT_EQ(counted["failed"], 0);
    EXPECT_EQ(counted["first_pass"], 3);
    // The fourth unit is left alone in its bootloader, no row of it.
    std::this_thread::sleep_for(1s);
    // The second's pause gives a wrongly started fourth run time to show up as a row; the limit is
    // far above the three rows expected, so it can't hide one.
    const json all = runs("?limit=100");
    ASSERT_EQ(all.size(), 3u) << all.dump(1);
    int in_bootloader = 0;
    for (const json& unit : get_json("/api/units")) {
        // Units that passed have rebooted into main mode, so the one still in its bootloader is
        // the one left out. Which of the four that is isn't fixed, hence the search by mode
        // instead of by port.
        if (unit["mode"] != "bootloader") continue;
        ++in_bootloader;
        EXPECT_EQ(unit["state"], "idle") << unit.dump();
        // The unit's reason has to name the order, so an operator can see why it is left idle.
        EXPECT_NE(unit["reason"].get<std::string>().find("WO-2027-0042"), std::string::npos)
            << unit.dump();
    }
    EXPECT_EQ(in_bootloader, 1);

    for (const json& row : all) {
        EXPECT_EQ(row["result"], "passed") << row.dump(1);
        EXPECT_EQ(row["order"], made["id"]);
        EXPECT_EQ(row["app_version"], "FW v2.31");
        EXPECT_EQ(row["version"], "BL v1.04");
        // The read-back file downloads, and its hash is the row's.
        const httplib::Result readback =
            client->Get("/api/runs/" + row["id"].get<std::string>() + "/readback");
        ASSERT_TRUE(readback);
        ASSERT_EQ(readback->status, 200);
        EXPECT_EQ(readback->body.size(), 805u);
        // A passed run keeps neither trace.
        const httplib::Result main_half =
            client->Get("/api/runs/" + row["id"].get<std::string>() + "/main-trace");
        ASSERT_TRUE(main_half);
        EXPECT_EQ(main_half->status, 404);
        // The hash is computed here from the downloaded bytes, so the row and the file it serves
        // are checked against each other.
        EXPECT_EQ(row["readback_sha256"], sha256_of(readback->body));
    }
    EXPECT_EQ(runs("?order=" + made["id"].get<std::string>()).size(), 3u);
    EXPECT_EQ(runs("?order=" + std::string(32, '0')).size(), 0u);
    // Dow's bytes reached each unit that passed, and none reached the fourth.
    int downloaded = 0;
    for (int i = 0; i < 4; ++i) {
        std::vector<std::uint8_t> taken;
        // The bytes are copied out of the model so that the checks run outside the callback.
        sim_with_model(*host, i, [&](device_model& model) { taken = model.downloaded; });
        // No downloaded bytes marks the unit left out; the count after the loop makes sure that
        // exactly one was skipped.
        if (taken.empty()) continue;
        ++downloaded;
        EXPECT_EQ(taken, dow_blocks(data)) << "unit " << i;
    }
    EXPECT_EQ(downloaded, 3);
}

// Both units take the firmware and fail afterwards: one returns with the wrong version, the other
// doesn't return. Each must leave a row that names the step and the cause.
TEST_F(station_orders, a_unit_that_fails_after_programming_names_the_step_and_why) {
    struct failing {
        sim_device_setup setup;
        std::string step;
        std::string reason;
    };
    // The order of the table matters: units are plugged in this order and the simulator numbers
    // their serials likewise, so case 0 is SIM0001 and case 1 is SIM0002.
    const std::vector<failing> cases{
        {quick_reboot("FW v2.30"), "Red",
         "the unit answered \"FW v2.30\", the order expects \"FW v2.31\""},
        {quick_reboot("", false), "Rbt", "the unit did not come back in main mode within 1.5 s"},
    };
    for (const failing& one : cases)
        sim_plug(*host, one.setup);
    // The 1.5 appears word for word in the second case's reason, so the two must be changed
    // together. The first unit, back after 100 ms, is well within it.
    start_station({"--come-back", "1.5"});
    // A quantity of 5 leaves room for both units to run, and no data file is given, so the
    // failures can only come from the later steps.
    const json made = make_order("WO-2027-0043", 5, "FW v2.31", "", false);
    ASSERT_TRUE(made.is_object());
    set_auto(true);
    const json rows = wait_for_rows("failed", cases.size(), 60s);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string serial = "SIM000" + std::to_string(i + 1);
        const json row = runs("?serial=" + serial)[0];
        EXPECT_EQ(row["step"], cases[i].step) << row.dump(1);
        EXPECT_EQ(row["reason"], cases[i].reason) << row.dump(1);
        EXPECT_EQ(row["order"], made["id"]);
    }
    // The version the unit answered is kept in the row even though it is not the one expected.
    EXPECT_EQ(runs("?serial=SIM0001")[0]["app_version"], "FW v2.30");
    // The failed Red was asked of the main firmware: its own trace is served beside the run's.
    const std::string red_run = runs("?serial=SIM0001")[0]["id"];
    for (const std::string file : {"/trace", "/main-trace"}) {
        const httplib::Result trace = client->Get("/api/runs/" + red_run + file);
        ASSERT_TRUE(trace);
        ASSERT_EQ(trace->status, 200) << file;
        EXPECT_TRUE(trace->body.starts_with(trace_header_start())) << file;
    }
    const httplib::Result main_half = client->Get("/api/runs/" + red_run + "/main-trace");
    // Finding the step's name in this trace shows that it holds the exchange with the main
    // firmware, not a second copy of the run's trace.
    EXPECT_NE(main_half->body.find("Red"), std::string::npos);
    EXPECT_EQ(main_half->get_header_value("Content-Disposition"),
              "attachment; filename=\"" + red_run + ".main.trace\"");
    // Failures use up none of the quantity: with 0 of 5 passed the order stays open.
    const json counted = order(made);
    EXPECT_EQ(counted["failed"], 2);
    EXPECT_EQ(counted["passed"], 0);
    EXPECT_EQ(counted["state"], "open");
}

TEST_F(station_orders, a_unit_plugged_in_again_after_passing_is_run_again_only_when_asked) {
    ASSERT_EQ(sim_plug(*host, quick_reboot()), 0);
    start_station({"--come-back", "5"});
    // A quantity of 2 for a single unit keeps the order open after the first pass, so the later
    // refusal comes from the serial being done and not from a full order.
    const json made = make_order("WO-2027-0044", 2, "", "", false);
    ASSERT_TRUE(made.is_object());
    set_auto(true);
    wait_for_rows("passed", 1, 60s);

    // Out, and in again on the same port: the same serial, a new unit in bootloader mode.
    sim_unplug(*host, 0);
    // The station must have noticed the unit leaving before the next one takes the same port;
    // otherwise the swap could go unseen.
    ASSERT_TRUE(eventually([&] { return unit_at("1-1").is_null(); }, 20s));
    sim_device_setup again = quick_reboot();
    // Serial and port are set by hand because the simulator would give the second unit plugged the
    // next ones, SIM0002 on 1-2.
    again.serial = "SIM0001";
    again.port = "1-1";
    ASSERT_EQ(sim_plug(*host, again), 1);
    ASSERT_TRUE(eventually(
        [&] {
            const json unit = unit_at("1-1");
            return unit.is_object() && unit["mode"] == "bootloader" &&
                   unit["already_done"] == "WO-2027-0044";
        },
        20s))
        << get_json("/api/units").dump(1);
    // Auto mode is still on, so this second is its chance to start a run it shouldn't; the single
    // row afterwards shows that it didn't.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_EQ(unit_at("1-1")["reason"], "already done in WO-2027-0044");

    // Asked without "again" it is skipped; with it, run.
    httplib::Result asked =
        client->Post("/api/program", json{{"ports", {"1-1"}}}.dump(), "application/json");
    // A skipped port is no error: the request is still answered 202, and only the `skipped` and
    // `started` lists tell what happened.
    ASSERT_TRUE(asked && asked->status == 202);
    EXPECT_EQ(json::parse(asked->body)["skipped"], json::array({"1-1"}));
    asked = client->Post("/api/program", json{{"ports", {"1-1"}}, {"again", true}}.dump(),
                         "application/json");
    ASSERT_TRUE(asked && asked->status == 202);
    EXPECT_EQ(json::parse(asked->body)["started"], json::array({"1-1"}));
    wait_for_rows("passed", 2, 60s);
    const json counted = order(made);
    // There are two passed rows for one serial, but the order counts serials: 1 of 2 done, so it
    // is still open.
    EXPECT_EQ(counted["passed"], 1);  // one unit, however many passes
    EXPECT_EQ(counted["first_pass"], 1);
    EXPECT_EQ(counted["state"], "open");
}

TEST_F(station_orders, refuses_orders_that_name_no_upload_and_keeps_the_active_order_on_restart) {
    start_station();
    const json made = make_order("WO-2027-0045", 1, "", "", false);
    ASSERT_TRUE(made.is_object());
    const std::string firmware = sha256_of(test_image_hex());
    struct refusal {
        json body;
        std::string error;
    };
    // Each case is a valid order but for one mistake, so the message can only be about that. The
    // last reuses the number of the order made above.
    const std::vector<refusal> cases{
        {{{"number", "WO-1"}, {"firmware", std::string(64, 'a')}, {"quantity", 1}},
         "no firmware uploaded has the SHA-256 " + std::string(64, 'a')},
        {{{"number", "WO-1"},
          {"firmware", firmware},
          {"quantity", 1},
          {"data", std::string(64, 'b')}},
         "no data file uploaded has the SHA-256 " + std::string(64, 'b')},
        {{{"number", "WO-1"}, {"firmware", firmware}, {"quantity", 0}},
         "quantity must be a whole number of units, at least 1"},
        {{{"number", "WO-2027-0045"}, {"firmware", firmware}, {"quantity", 1}},
         "the order number WO-2027-0045 is used already"},
    };
    for (const refusal& one : cases) {
        const httplib::Result answer =
            client->Post("/api/orders", one.body.dump(), "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400) << one.body.dump();
        EXPECT_EQ(json::parse(answer->body)["error"], one.error);
    }
    const httplib::Result empty = client->Post("/api/data?name=x", "", "application/octet-stream");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 400);
    // Only the first order is listed, so none of the refused requests left one behind.
    EXPECT_EQ(get_json("/api/orders").size(), 1u);

    stop_child(station);
    // Started again on the same data folder, the station must know its active order without being
    // told.
    start_station();
    EXPECT_EQ(get_json("/api/status")["order"], made["id"]);
    const httplib::Result closed =
        client->Post("/api/orders/" + made["id"].get<std::string>() + "/close", "", "text/plain");
    ASSERT_TRUE(closed && closed->status == 200);
    EXPECT_EQ(json::parse(closed->body)["state"], "closed");
    // Closing the active order also deactivates it: the status names none afterwards.
    EXPECT_TRUE(get_json("/api/status")["order"].is_null());
    const httplib::Result unknown = client->Get("/api/orders/" + std::string(32, 'c'));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
}

// Two stations on one PostgreSQL record share the order, its counts and its guard: a unit that
// passed on one is left alone by the other.
TEST_F(station_orders, two_stations_on_one_postgresql_record_run_each_unit_once) {
    START_TEST_CLUSTER(cluster, error);
    ASSERT_EQ(sim_plug(*host, quick_reboot()), 0);
    start_station({"--db", cluster.url(), "--come-back", "5"});
    const json made = make_order("WO-2027-0046", 2, "FW v2.31", "", false);
    ASSERT_TRUE(made.is_object());
    set_auto(true);
    wait_for_rows("passed", 1, 60s);
    // From here on, what bench-1 did is known only from the shared record, which is where bench-2
    // must find it.
    stop_child(station);

    // The second station: its own data folder and name, the same server.
    data = scratch / "bench-2";
    station_name = "bench-2";
    start_station({"--db", cluster.url(), "--come-back", "5"});
    // Uploads belong to a station and not to the record, so bench-2 needs the firmware itself
    // before it can activate the order. The same bytes give the hash the order names.
    const httplib::Result firmware =
        client->Post("/api/firmware?name=app.hex", test_image_hex(), "text/plain");
    ASSERT_TRUE(firmware && firmware->status == 200);
    const json listed = get_json("/api/orders");
    ASSERT_EQ(listed.size(), 1u);
    // bench-2 has run nothing yet, so this 1 is bench-1's pass, read from the record.
    EXPECT_EQ(listed[0]["passed"], 1);
    const httplib::Result active = client->Post(
        "/api/orders/" + made["id"].get<std::string>() + "/activate", "", "application/json");
    ASSERT_TRUE(active && active->status == 200);

    sim_unplug(*host, 0);
    ASSERT_TRUE(eventually([&] { return unit_at("1-1").is_null(); }, 20s));
    sim_device_setup again = quick_reboot();
    again.serial = "SIM0001";
    again.port = "1-1";
    ASSERT_EQ(sim_plug(*host, again), 1);
    // A unit the first station never saw passes on the second.
    sim_device_setup other = quick_reboot();
    // A port and serial of its own keep this unit apart from the returning SIM0001, and its pass
    // is the second that fills the order.
    other.port = "1-5";
    other.serial = "OTHER-1";
    ASSERT_EQ(sim_plug(*host, other), 2);
    set_auto(true);
    ASSERT_TRUE(eventually(
        [&] {
            const json unit = unit_at("1-1");
            return unit.is_object() && unit["already_done"] == "WO-2027-0046";
        },
        20s))
        << get_json("/api/units").dump(1);
    wait_for_rows("passed", 2, 60s);
    EXPECT_TRUE(eventually([&] { return order(made)["state"] == "done"; }, 20s));
    EXPECT_EQ(runs("?serial=SIM0001").size(), 1u);
    std::string stored;
    ASSERT_TRUE(cluster.execute(
        "SELECT string_agg(encode(station, 'escape') || ':' || encode(serial, 'escape'), ' ' "
        "ORDER BY started_at) FROM runs",
        error, &stored))
        << error;
    // One pass from each station, oldest first: SIM0001 has no second entry under bench-2. The
    // query turns the byte columns into text with `encode` so that they can be joined.
    EXPECT_EQ(stored, "bench-1:SIM0001 bench-2:OTHER-1");
}

// An order made at one station names files uploaded there; another station sharing the record
// activates it only once they are uploaded to it too, so that no unit waits on a file it lacks.
TEST_F(station_orders, an_order_is_activated_only_at_a_station_holding_its_files) {
    START_TEST_CLUSTER(cluster, error);
    start_station({"--db", cluster.url()});
    const std::string data_bytes = calibration_bytes();
    // The order has both a firmware and a data file, so there are two uploads for the second
    // station to lack.
    const json made = make_order("WO-2027-0047", 1, "", data_bytes, false);
    ASSERT_TRUE(made.is_object());
    stop_child(station);

    data = scratch / "bench-2";
    station_name = "bench-2";
    start_station({"--db", cluster.url()});
    const std::string activate = "/api/orders/" + made["id"].get<std::string>() + "/activate";
    struct step {
        std::string upload;  // uploaded before the activation, or none
        int status;
        std::string error;
    };
    // The steps build on each other and can't be reordered: nothing uploaded, then the firmware,
    // then the data file too. The firmware is checked first, so the missing data file is only
    // named in the second step.
    const std::vector<step> steps{
        {"", 409,
         "no firmware uploaded to this station has the SHA-256 " + sha256_of(test_image_hex()) +
             ": upload the order's firmware here first"},
        {"/api/firmware?name=app.hex", 409,
         "no data file uploaded to this station has the SHA-256 " + sha256_of(data_bytes) +
             ": upload the order's data file here first"},
        {"/api/data?name=cal.bin", 200, ""},
    };
    for (const step& one : steps) {
        if (!one.upload.empty()) {
            // These must be the very bytes the order was made with, since a file is found by its
            // SHA-256.
            const std::string& body =
                one.upload.starts_with("/api/data") ? data_bytes : test_image_hex();
            const httplib::Result stored =
                client->Post(one.upload, body, "application/octet-stream");
            ASSERT_TRUE(stored && stored->status == 200) << one.upload;
        }
        const httplib::Result answer = client->Post(activate, "", "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, one.status) << answer->body;
        if (!one.error.empty()) {
            EXPECT_EQ(json::parse(answer->body)["error"], one.error);
        }
        // A refused activation must leave no active order behind; the id appears only after the
        // third step.
        EXPECT_EQ(get_json("/api/status")["order"], one.status == 200 ? made["id"] : json(nullptr));
    }
}

// A station started while its server is away has the active order's id but not the order: it
// runs no unit on the plain job meanwhile, and runs it under the order once the server is back.
TEST_F(station_orders, a_station_started_without_its_server_runs_no_unit_outside_the_order) {
    START_TEST_CLUSTER(cluster, error);
    start_station({"--db", cluster.url(), "--come-back", "5"});
    const json made = make_order("WO-2027-0048", 2, "FW v2.31", "", false);
    ASSERT_TRUE(made.is_object());
    // The station is stopped before the server, so it still had its record when the order was made
    // active and its next start is the first without one.
    stop_child(station);
    cluster.stop();

    ASSERT_EQ(sim_plug(*host, quick_reboot()), 0);
    start_station({"--db", cluster.url(), "--come-back", "5"});
    set_auto(true);
    const std::string held =
        "the active order can't be read from the record; its units wait "
        "until it can";
    // The unit must be seen to wait for this very reason: being idle alone could also mean that
    // auto mode hadn't reached it yet.
    EXPECT_TRUE(eventually([&] { return unit_at("1-1")["reason"] == held; }, 20s))
        << get_json("/api/units").dump(1);
    EXPECT_EQ(unit_at("1-1")["state"], "idle");
    EXPECT_EQ(get_json("/api/status")["spool"], 0);

    ASSERT_TRUE(cluster.start(error)) << error;
    // Nothing is asked of the station after the server returns: auto mode has to pick the waiting
    // unit up by itself.
    const json passed = wait_for_rows("passed", 1, 60s);
    ASSERT_EQ(passed.size(), 1u) << passed.dump(1);
    EXPECT_EQ(passed[0]["order"], made["id"]);
    EXPECT_EQ(passed[0]["app_version"], "FW v2.31");
    EXPECT_TRUE(eventually([&] { return order(made)["passed"] == 1; }, 20s));
}

// While the record's server is away, the orders can't be listed or changed: the answers say so
// (503, one line), never an empty list that reads as "no orders" nor libpq's own lines; and all
// is as before once the server is back.
TEST_F(station_orders, orders_are_refused_not_emptied_while_the_server_is_away) {
    START_TEST_CLUSTER(cluster, error);
    start_station({"--db", cluster.url()});
    const json made = make_order("WO-2027-0050", 2, "", "", false);
    ASSERT_TRUE(made.is_object());
    const std::string id = made["id"].get<std::string>();
    cluster.stop();

    // Folds an answer into one line, such as "503 the record's server can't be reached", so that
    // status and message are compared together. The parse is told not to throw, so a body that
    // isn't JSON is shown as it came.
    const auto refusal = [](const httplib::Result& answer) {
        if (!answer) return std::string("no answer");
        const json body = json::parse(answer->body, nullptr, false);
        return std::to_string(answer->status) + " " +
               (body.is_object() && body["error"].is_string() ? body["error"].get<std::string>()
                                                              : answer->body);
    };
    const std::string away = "the record's server can't be reached";
    EXPECT_EQ(refusal(client->Get("/api/orders")), "503 the record cannot be read: " + away);
    // The same body is sent again once the server is back. Its 201 then also shows that the
    // refused attempts didn't take the number.
    json body{
        {"number", "WO-2027-0051"}, {"firmware", sha256_of(test_image_hex())}, {"quantity", 1}};
    // The first change after the server went finds its connection dropped, the next none.
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(refusal(client->Post("/api/orders", body.dump(), "application/json")),
                  "503 " + away)
            << attempt;
    EXPECT_EQ(refusal(client->Post("/api/orders/" + id + "/close", "", "application/json")),
              "503 " + away);

    ASSERT_TRUE(cluster.start(error)) << error;
    // The station may need a while to connect again, so the list is polled. It must equal the one
    // order made before, so a refused request that was stored after all would fail here.
    EXPECT_TRUE(eventually(
        [&] {
            const httplib::Result listed = client->Get("/api/orders");
            return listed && listed->status == 200 &&
                   json::parse(listed->body, nullptr, false) ==
                       json::array({get_json("/api/orders/" + id)});
        },
        30s))
        << refusal(client->Get("/api/orders"));
    const httplib::Result again = client->Post("/api/orders", body.dump(), "application/json");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 201) << again->body;
}

// A unit held back while the order's runs under way fill it is told so only as long as that
// holds: once one of those runs fails, its tile no longer says the order is full, and it runs.
TEST_F(station_orders, a_failed_run_takes_the_order_is_full_from_the_units_it_held_back) {
    ASSERT_EQ(sim_plug(*host, quick_reboot("", false)), 0);  // never comes back in main mode
    ASSERT_EQ(sim_plug(*host, quick_reboot()), 1);
    // With 1 s to come back, the first run stays under way long enough for the held unit's reason
    // to be read, and then fails by itself.
    start_station({"--come-back", "1"});
    const json made = make_order("WO-2027-0049", 1, "", "", false);
    ASSERT_TRUE(made.is_object());
    // The second unit must be known to the station before both ports are asked for.
    ASSERT_TRUE(eventually([&] { return unit_at("1-2").is_object(); }, 10s));
    // Auto mode stays off in this test, so a run starts only when asked for here and the answer's
    // lists tell the whole story.
    const auto program = [&](const json& ports) {
        const httplib::Result answer =
            client->Post("/api/program", json{{"ports", ports}}.dump(), "application/json");
        EXPECT_TRUE(answer && answer->status == 202);
        return answer ? json::parse(answer->body) : json(nullptr);
    };
    const json first = program({"1-1", "1-2"});
    // The order wants one unit: the run just started on 1-1 takes that place before it has passed,
    // so 1-2 is skipped in the same request.
    EXPECT_EQ(first["started"], json({"1-1"})) << first.dump();
    EXPECT_EQ(first["skipped"], json({"1-2"})) << first.dump();
    EXPECT_EQ(unit_at("1-2")["reason"], "the order WO-2027-0049 has runs for all its units");

    wait_for_rows("failed", 1, 60s);
    // The failed run gives its place back, and the reason must clear without anyone asking for 1-2
    // again.
    EXPECT_TRUE(eventually([&] { return unit_at("1-2")["reason"] == ""; }, 10s))
        << unit_at("1-2").dump();
    EXPECT_EQ(unit_at("1-2")["state"], "idle");
    // The same request that skipped 1-2 before now starts it, and its pass completes the order of
    // one.
    EXPECT_EQ(program({"1-2"})["started"], json({"1-2"}));
    wait_for_rows("passed", 1, 60s);
    EXPECT_TRUE(eventually([&] { return order(made)["state"] == "done"; }, 20s));
}
