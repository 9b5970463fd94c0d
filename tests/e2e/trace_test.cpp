// --trace FILE end to end: the trace holds every console line, every answer line, every report on
// the wire and the HIDAPI calls around them, in order, whole up to the last event however the
// program ends; a trace that can't be written stops the program before the banner.
#include <signal.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "intel_hex_writer.h"
#include "trace_format.h"

namespace {

struct decoded_trace {
    trace_event header;
    std::vector<trace_event> events;
};

decoded_trace read_trace(const std::filesystem::path& path) {
    const std::vector<std::uint8_t> bytes = file_bytes(path);
    const std::string text(bytes.begin(), bytes.end());
    decoded_trace trace;
    const std::string error =
        read_trace_text(text, trace.header, [&](const trace_event& event, std::size_t) {
            trace.events.push_back(event);
            return std::string();
        });
    EXPECT_EQ(error, "") << text;
    EXPECT_TRUE(text.ends_with('\n')) << "every line is whole";
    return trace;
}

std::vector<const trace_event*> of_kind(const decoded_trace& trace, std::string_view kind) {
    std::vector<const trace_event*> found;
    for (const trace_event& event : trace.events) {
        if (event.kind == kind) found.push_back(&event);
    }
    return found;
}

std::string text_of(const trace_event& event, std::string_view key = "text") {
    const std::string* value = trace_field(event, key);
    return value != nullptr ? *value : "<none>";
}

// The concatenated texts of the answer events: all that standard output carried.
std::string answers(const decoded_trace& trace) {
    std::string all;
    for (const trace_event* event : of_kind(trace, trace_kind::answer))
        all += text_of(*event);
    return all;
}

// The bytes of every write HIDAPI took, in order.
std::vector<std::vector<std::uint8_t>> written(const decoded_trace& trace) {
    std::vector<std::vector<std::uint8_t>> reports;
    for (const trace_event* event : of_kind(trace, trace_kind::write)) {
        if (trace_number(*event, "result").value_or(-1) >= 0)
            reports.push_back(trace_bytes(*event, "bytes").value_or(std::vector<std::uint8_t>{}));
    }
    return reports;
}

std::vector<std::vector<std::uint8_t>> wire(const sim_host& host) {
    std::vector<std::vector<std::uint8_t>> reports;
    for (const sim_wire_report& report : sim_written(host))
        reports.emplace_back(report.bytes.begin(), report.bytes.end());
    return reports;
}

constexpr char small_hex[] =
    ":020000041D00DD\n"
    ":1000000000070E151C232A31383F464D545B6269A8\n"
    ":1000100070777E858C939AA1A8AFB6BDC4CBD2D998\n"
    ":00000001FF\n";

// `size` bytes at 0x9D000000 in 16-byte records, then the end record.
std::string hex_image(std::size_t size) {
    return hex_image_text(pattern_bytes(size), 0x9D000000);
}

// Every write attempt of a trace: its bytes, and whether it failed.
std::vector<std::pair<std::vector<std::uint8_t>, bool>> attempts(const decoded_trace& trace) {
    std::vector<std::pair<std::vector<std::uint8_t>, bool>> all;
    for (const trace_event* event : of_kind(trace, trace_kind::write)) {
        all.emplace_back(trace_bytes(*event, "bytes").value_or(std::vector<std::uint8_t>{}),
                         trace_number(*event, "result").value_or(-1) < 0);
    }
    return all;
}

class trace_e2e : public flashlink_e2e {
protected:
    std::string command(const std::string& line) {
        send_line(program, line);
        return read_until(program, "->");
    }

    child_process start_sim(const std::vector<std::string>& arguments) {
        return start_flashlink_sim(*host, arguments);
    }
};

TEST_F(trace_e2e, records_lines_answers_and_every_report_in_order) {
    const int device = plug(sim_setup(sim_mode::bootloader));
    const auto trace_path = scratch("session.trace");
    const auto hex = scratch("app.hex");
    write_file(hex, std::string_view(small_hex));
    start({"--trace", trace_path.string(), "b"});
    read_until(program, "->");
    EXPECT_EQ(command("Upg " + hex.string()), "Ers|Flash Erased\nUpg|Flash Programmed\n->");
    EXPECT_NE(command("Red"), "");
    close_program();

    const decoded_trace trace = read_trace(trace_path);
    EXPECT_EQ(trace.header.kind, "flashlink-trace");
    EXPECT_EQ(text_of(trace.header, "format"), "1");
    EXPECT_EQ(text_of(trace.header, "program"), "flashlink");
    EXPECT_EQ(trace_number(trace.header, "read_bound_ms"), FLASHLINK_READ_BOUND_MS);

    // Standard output, byte for byte, and nothing else went there.
    EXPECT_EQ(answers(trace), program.output);
    EXPECT_EQ(program.output.find("flashlink-trace"), std::string::npos);

    const auto lines = of_kind(trace, trace_kind::line);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(text_of(*lines[0]), "Upg " + hex.string() + "\n");
    EXPECT_EQ(text_of(*lines[1]), "Red\n");
    EXPECT_EQ(text_of(*lines[2]), "666\n");

    // The reports of the trace are those the device took, in the same order.
    EXPECT_EQ(written(trace), wire(*host));
    EXPECT_GE(written(trace).size(), 3u);
    for (const trace_event* write : of_kind(trace, trace_kind::write)) {
        EXPECT_EQ(trace_number(*write, "attempt"), 1);
        EXPECT_EQ(trace_number(*write, "result"), 65);
    }
    // The answer to "Red" is recorded with its bytes; its text is in the answer line.
    bool version_read = false;
    for (const trace_event* read : of_kind(trace, trace_kind::read)) {
        const auto bytes = trace_bytes(*read, "bytes");
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(static_cast<long long>(bytes->size()),
                  std::max(0LL, trace_number(*read, "result").value_or(-1)));
        if (std::string(bytes->begin(), bytes->end()).find(sim_boot_version) != std::string::npos)
            version_read = trace_number(*read, "bound") > 0;
    }
    EXPECT_TRUE(version_read);

    // The device as discovery saw it, opened, classified; closed and HIDAPI shut down at the end.
    const auto entries = of_kind(trace, trace_kind::entry);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(trace_number(*entries[0], "vid"), 0x04D8);
    EXPECT_EQ(trace_number(*entries[0], "pid"), 0xF373);
    EXPECT_EQ(text_of(*entries[0], "product"), "Brantix BL");
    EXPECT_EQ(text_of(*entries[0], "serial"), "SIM0001");
    EXPECT_NE(text_of(*entries[0], "path"), "");
    const auto opens = of_kind(trace, trace_kind::open);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(trace_number(*opens[0], "result"), 0);
    const auto products = of_kind(trace, trace_kind::product);
    ASSERT_FALSE(products.empty());
    EXPECT_EQ(text_of(*products[0]), "Brantix BL");
    ASSERT_GE(trace.events.size(), 2u);
    EXPECT_EQ(trace.events[trace.events.size() - 2].kind, trace_kind::close);
    EXPECT_EQ(trace.events.back().kind, trace_kind::exit);

    // The console lines come from the worker, discovery from the main thread.
    EXPECT_EQ(opens[0]->thread, 1);
    EXPECT_NE(lines[0]->thread, 1);
    (void)device;
}

TEST_F(trace_e2e, records_each_write_attempt_with_its_error_and_a_lost_link) {
    const int device = plug(sim_setup(sim_mode::main));
    const auto trace_path = scratch("session.trace");
    start({"m", "--trace", trace_path.string()});
    read_until(program, "->");
    sim_fail_writes(*host, device, 2);
    EXPECT_NE(command("Red"), "");
    sim_unplug(*host, device);
    send_line(program, "Zzz0000");  // seven characters: sent raw, and a failed write resets
    read_until(program, "Please connect a Brantix device\n");
    send_line(program, "666");  // goes to no worker: the program searches
    kill(program.pid, SIGTERM);
    ASSERT_TRUE(expect_exit(program).has_value());

    const decoded_trace trace = read_trace(trace_path);
    const auto writes = of_kind(trace, trace_kind::write);
    ASSERT_GE(writes.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(trace_number(*writes[i], "attempt"), i + 1);
        EXPECT_EQ(trace_number(*writes[i], "result"), i < 2 ? -1 : 65);
        EXPECT_EQ(trace_field(*writes[i], "error") != nullptr, i < 2);
    }
    EXPECT_EQ(trace_bytes(*writes[0], "bytes"), trace_bytes(*writes[2], "bytes"));
    // The device vanished before the raw line: its writes fail, then the reset, the close, an empty
    // search, the stop and the end of HIDAPI follow in this order.
    ASSERT_GT(writes.size(), 3u);
    EXPECT_EQ(trace_number(*writes[3], "result"), -1);
    const std::vector<std::string_view> expected_order{trace_kind::reset, trace_kind::close,
                                                       trace_kind::enumerate, trace_kind::stop,
                                                       trace_kind::exit};
    std::size_t at = 0;
    for (const trace_event* event = writes[3]; event != &trace.events.back() + 1; ++event) {
        if (at < expected_order.size() && event->kind == expected_order[at]) ++at;
    }
    EXPECT_EQ(at, expected_order.size());
    bool empty_search = false;
    for (const trace_event* event : of_kind(trace, trace_kind::enumerate))
        empty_search = empty_search || trace_number(*event, "matches") == 0;
    EXPECT_TRUE(empty_search);
}

TEST_F(trace_e2e, a_trace_that_cannot_be_written_ends_the_program_before_the_banner) {
    plug(sim_setup(sim_mode::bootloader));
    const auto missing = scratch("no-such-folder") / "session.trace";
    for (const deliverable which : both_deliverables) {
        const std::string name(deliverable_name(which));
        start({"b", "--trace", missing.string()}, which);
        EXPECT_EQ(expect_exit(program, 5s), 2);
        EXPECT_EQ(program.output, "");
        EXPECT_EQ(program.errors, name + ": cannot write the trace " + missing.string() +
                                      ": No such file or directory\n");
    }
}

TEST_F(trace_e2e, legacy_names_itself_and_its_settings_in_the_header) {
    plug(sim_setup(sim_mode::bootloader));
    const auto trace_path = scratch("legacy.trace");
    start({"--trace", trace_path.string()}, deliverable::flashlink_legacy);
    read_until(program, "->");
    close_stdin(program);
    EXPECT_EQ(expect_exit(program), 0);
    const decoded_trace trace = read_trace(trace_path);
    EXPECT_EQ(text_of(trace.header, "program"), "flashlink_legacy");
    EXPECT_EQ(trace_number(trace.header, "write_attempts"), 1);
    EXPECT_FALSE(of_kind(trace, trace_kind::input_end).empty());
    EXPECT_EQ(answers(trace), program.output);
}

TEST_F(trace_e2e, a_replayed_session_writes_the_same_reports_and_prints_the_same_lines) {
    const int device = plug(sim_setup(sim_mode::bootloader));
    const auto recorded = scratch("recorded.trace");
    const auto replayed = scratch("replayed.trace");
    const auto hex = scratch("image.hex");
    const std::string hex_text = hex_image(10400);  // past the CRC's uncompared tail
    write_file(hex, hex_text);
    const std::vector<std::string> session{"Rdf " + hex.string(), "Upg " + hex.string(),
                                           "Vrf " + hex.string(), "Red"};

    // Drives one session: the commands, a lost link under a raw line, the reconnection, "Red"
    // again and "666". `replug` brings the device back (the replay does that by itself).
    const auto drive = [&](child_process& child, const std::function<void()>& lose,
                           const std::function<void()>& replug) {
        read_until(child, "->");
        for (const std::string& line : session) {
            send_line(child, line);
            read_until(child, "->", 30s);
        }
        lose();
        send_line(child, "Zzz0000");  // sent raw: its failed write takes the link down
        read_until(child, "Please connect a Brantix device\n", 30s);
        replug();
        read_until(child, "->", 30s);
        send_line(child, "Red");
        read_until(child, "->");
        send_line(child, "666");
        EXPECT_EQ(expect_exit(child, 30s), 0) << child.errors;
    };

    start({"b", "--trace", recorded.string()});
    drive(
        program, [&] { sim_unplug(*host, device); },
        [&] {
            // The replay brings the device back after the absence the trace records, counted
            // from the first failed write; the replayed program, slowed by a busy machine, must
            // still find the bus empty once, as the recorded one did. Half a second of absence
            // after the prompt leaves it that room.
            std::this_thread::sleep_for(500ms);
            sim_replug(*host, device, sim_mode::bootloader);
        });
    EXPECT_NE(program.output.find("Vrf|CRC Successful\n"), std::string::npos) << program.output;

    child_process replay =
        start_sim({"--replay", recorded.string(), "--", "b", "--trace", replayed.string()});
    drive(
        replay, [] {}, [] {});
    EXPECT_EQ(replay.output, program.output);

    const decoded_trace first = read_trace(recorded);
    const decoded_trace second = read_trace(replayed);
    EXPECT_EQ(attempts(second), attempts(first));
    EXPECT_GT(written(first).size(), 100u);
    EXPECT_EQ(of_kind(second, trace_kind::reset).size(), 1u);
}

TEST_F(trace_e2e, a_replay_stops_at_the_first_report_that_differs_and_names_it) {
    plug(sim_setup(sim_mode::main));
    const auto recorded = scratch("recorded.trace");
    start({"m", "--trace", recorded.string()});
    read_until(program, "->");
    command("RCo 1");
    command("RCo 2");
    close_program();

    child_process replay = start_sim({"--replay", recorded.string(), "--", "m"});
    read_until(replay, "->");
    send_line(replay, "RCo 1");
    read_until(replay, "->");
    send_line(replay, "RCo 3");
    EXPECT_EQ(expect_exit(replay, 20s), 3);
    EXPECT_NE(replay.errors.find("flashlink_sim: replay stopped: report 2 differs from the "
                                 "trace's (line "),
              std::string::npos)
        << replay.errors;
    EXPECT_NE(replay.errors.find(") at byte 6: "), std::string::npos) << replay.errors;
}

TEST_F(trace_e2e, a_replay_refuses_a_bad_trace_with_its_line_number) {
    const auto bad = scratch("bad.trace");
    const std::string text = "flashlink-trace 1\n5 t1 enumerate matches=0\n4 t1 exit\n";
    write_file(bad, text);
    child_process replay = start_sim({"--replay", bad.string(), "--", "b"});
    EXPECT_EQ(expect_exit(replay, 20s), 2);
    EXPECT_EQ(replay.errors, "flashlink_sim: " + bad.string() + ": line 3: time goes back\n");
    EXPECT_EQ(replay.output, "");
}

}  // namespace
