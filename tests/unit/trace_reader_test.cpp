// The reader of flashlink_trace over small traces made with the program's own encoders: frames put
// back together and decoded, each kind of fault flagged, the summary's counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appcmd.h"
#include "bootlink.h"
#include "trace_format.h"
#include "trace_reader.h"

namespace {

// A trace written event by event, 10 ms apart unless told otherwise.
struct trace_text {
    std::string text = trace_header_start() + " program=\"flashlink\"\n";
    // Time of the latest event in microseconds. It only grows, which keeps the trace valid, as a
    // time going back is refused.
    std::uint64_t micros = 0;

    // `fields` is joined straight to the line start, so handwritten fields must begin with a
    // space, as in " ms=10000". `after` is the gap to the previous event in microseconds.
    void event(std::string_view kind, const std::string& fields, std::uint64_t after = 10000) {
        micros += after;
        text += trace_line_start(micros, 2, kind) + fields + "\n";
    }
    void line(std::string_view console_line) {
        std::string fields;
        trace_put_text(fields, "text", console_line);
        event(trace_kind::line, fields);
    }
    // The default result 65 is the 64 report bytes plus the report id; tests pass -1 for a failed
    // write. `after` sets the pause before the report.
    void write(std::span<const std::uint8_t> report, int attempt = 1, int result = 65,
               std::uint64_t after = 10000) {
        std::string fields;
        trace_put_number(fields, "attempt", attempt);
        trace_put_number(fields, "result", result);
        trace_put_bytes(fields, "bytes", report);
        event(trace_kind::write, fields, after);
    }
    // The result is the answer's own length, so a short answer is recorded as a short read without
    // padding.
    void read(std::span<const std::uint8_t> answer) {
        std::string fields;
        trace_put_number(fields, "bound", 10000);
        trace_put_number(fields, "result", static_cast<long long>(answer.size()));
        trace_put_bytes(fields, "bytes", answer);
        event(trace_kind::read, fields);
    }
    void answer(std::string_view text_line) {
        std::string fields;
        trace_put_text(fields, "text", text_line);
        event(trace_kind::answer, fields);
    }
};

// The reports send_frame would write for `payload`.
std::vector<report_bytes> frame_reports(std::span<const std::uint8_t> payload) {
    // The buffer starts at the largest frame size and is then cut to the length the encoder
    // returns, so the loop below sees only real frame bytes.
    std::vector<std::uint8_t> encoded(max_frame_bytes);
    encoded.resize(encode_boot_frame(payload, encoded));
    std::vector<report_bytes> reports;
    // Cuts the frame into 64-byte reports. The last one keeps the zeros it was initialised with
    // behind the data: 130 bytes would give reports of 64, 64 and 2 bytes, the third followed by
    // 62 zeros.
    for (std::size_t at = 0; at < encoded.size(); at += 64) {
        report_bytes report{};
        std::copy_n(encoded.begin() + static_cast<std::ptrdiff_t>(at),
                    std::min<std::size_t>(64, encoded.size() - at), report.begin());
        reports.push_back(report);
    }
    return reports;
}

// For traces that must be read to the end; a test of a refused trace calls read_trace_for_person
// itself to see the error.
std::string reading(const trace_text& trace, bool summary = false) {
    std::string out;
    EXPECT_EQ(read_trace_for_person(trace.text, summary, out), "") << trace.text;
    return out;
}

bool has(const std::string& out, const std::string& text) {
    return out.find(text) != std::string::npos;
}

TEST(trace_reader, decodes_a_crc_request_and_its_reply_without_a_flag) {
    trace_text trace;
    trace.line("Vrf app.hex\n");
    const auto request = build_crc_request({0x9D000000, 400}, 0xEF33);
    trace.write(frame_reports(request)[0]);
    // The reply carries the CRC low byte first: 0x33, 0xEF is 0xEF33, the image CRC of the
    // request, so nothing is flagged.
    const std::array<std::uint8_t, 3> reply{boot_command_crc, 0x33, 0xEF};
    trace.read(frame_reports(reply)[0]);
    trace.answer("Vrf|CRC Successful\n");
    const std::string out = reading(trace);
    EXPECT_TRUE(has(out, "boot frame: CRC request, 11 payload bytes")) << out;
    EXPECT_TRUE(has(out, "CRC of 0x9D000000 + 400 bytes, image CRC 0xEF33")) << out;
    EXPECT_TRUE(has(out, "device CRC 0xEF33")) << out;
    // The newline before the 0 matters: without it "10 flag(s)" would pass as well.
    EXPECT_TRUE(out.ends_with("\n0 flag(s)\n")) << out;
}

TEST(trace_reader, puts_a_program_frame_together_from_its_reports) {
    trace_text trace;
    trace.line("Upg app.hex\n");
    // Ten records of 16 bytes under the linear base 0x1D00: a frame of several reports.
    std::vector<std::uint8_t> payload{
        boot_command_program, 0x02, 0x00, 0x00, 0x04, 0x1D, 0x00, 0xDD};
    // Nine data records follow the base record. Each is 21 bytes: length, two address bytes, type,
    // 16 data bytes and checksum. With the 8 bytes already there the payload is 8 + 9 * 21 = 197
    // bytes. The last record has r = 8 and address 0x80, hence the range ending at 0x1D00008F
    // below.
    for (int r = 0; r < 9; ++r) {
        std::vector<std::uint8_t> record{0x10, 0x00, static_cast<std::uint8_t>(r * 16), 0x00};
        for (int i = 0; i < 16; ++i)
            record.push_back(static_cast<std::uint8_t>(r + i));
        unsigned sum = 0;
        for (const std::uint8_t b : record)
            sum += b;
        // The checksum brings the record's byte sum to zero modulo 256. For r = 0 the sum is 0x10
        // + 120 = 0x88, so the checksum is 0x78. A low byte of 0 gives 0x100, which the cast turns
        // into 0.
        record.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
        payload.insert(payload.end(), record.begin(), record.end());
    }
    const auto reports = frame_reports(payload);
    // Makes sure the frame really spans reports; with only one there would be nothing to put
    // together and no pauses between reports to measure.
    ASSERT_GT(reports.size(), 2u);
    for (const report_bytes& report : reports)
        trace.write(report);
    const std::string out = reading(trace);
    EXPECT_TRUE(has(out, "boot frame: program, " + std::to_string(payload.size())));
    EXPECT_TRUE(has(out, "linear base 0x1D000000")) << out;
    EXPECT_TRUE(has(out, "data 0x1D000000..0x1D00000F")) << out;
    EXPECT_TRUE(has(out, "data 0x1D000080..0x1D00008F")) << out;
    EXPECT_TRUE(has(out, "pauses min 10.000 ms, median 10.000 ms, max 10.000 ms")) << out;
    EXPECT_TRUE(out.ends_with("\n0 flag(s)\n")) << out;
}

// `make` is a plain function pointer, so the lambdas in the table can't capture anything; each
// adds its events to the trace it is given. `flag` is text that must appear in the reading.
struct fault_case {
    const char* name;
    void (*make)(trace_text&);
    const char* flag;
};

const fault_case fault_cases[] = {
    {"frame_crc",
     [](trace_text& t) {
         const std::array<std::uint8_t, 1> payload{boot_command_version};
         auto report = frame_reports(payload)[0];
         // Flipping the lowest bit turns the 0x21 of 0x1021 into 0x20. The payload is untouched,
         // so the reader still computes 0x1021 and reports both values.
         report[3] ^= 0x01;  // the crc16's low byte, behind the stuffed command byte
         t.write(report);
     },
     "! frame crc16 0x1020 does not match 0x1021"},
    {"message_crc",
     [](trace_text& t) {
         auto report = build_rco_request(1);
         report[6] ^= 0xFF;  // a data byte under the message's crc16
         t.write(report);
     },
     "! message crc16 does not match its data"},
    {"short_pause",
     [](trace_text& t) {
         t.write(build_rco_request(1));
         // Comes 1200 us after the first report instead of the usual 10000, below the 5000 us the
         // flag names.
         t.write(build_rco_request(2), 1, 65, 1200);
     },
     "! pause of 1200 us before this report, under 5000 us"},
    {"retried_write",
     [](trace_text& t) {
         t.write(build_rco_request(1), 1, -1);
         t.write(build_rco_request(1), 2, 65);
     },
     "! write retried (attempt 2)"},
    {"read_bound", [](trace_text& t) { t.event(trace_kind::bound, " ms=10000"); },
     "! read waited its whole bound of 10000 ms"},
    {"vanished",
     [](trace_text& t) {
         // One match first, so that the zero after it is a loss of a device that had been there.
         t.event(trace_kind::enumerate, " matches=1");
         t.event(trace_kind::enumerate, " matches=0");
     },
     "! the device vanished from the system"},
    {"upload_answer",
     [](trace_text& t) {
         t.write(build_upl_request(0x1101));
         // The request asks for 0x1101, but the answer starts with 0x11, 0x02: the second byte is
         // wrong.
         const std::array<std::uint8_t, 7> other{0x11, 0x02, 1, 2, 3, 4, 5};
         t.read(other);
     },
     "! answer does not fit the upload request 0x1101"},
    {"crc_answer",
     [](trace_text& t) {
         t.write(frame_reports(build_crc_request({0x9D000000, 400}, 1))[0]);
         const std::array<std::uint8_t, 2> text{'O', 'K'};
         t.read(text);
     },
     "! answer does not fit the CRC request"},
    {"download_answer",
     [](trace_text& t) {
         t.write(build_dow_block(std::array<std::uint8_t, dow_block_bytes>{}));
         const std::array<std::uint8_t, 2> text{'E', 'R'};
         t.read(text);
     },
     "! download block not acknowledged with OK"},
};

TEST(trace_reader, flags_each_kind_of_fault) {
    for (const fault_case& c : fault_cases) {
        SCOPED_TRACE(c.name);
        trace_text trace;
        // Gives the events a console command to belong to, as in a real trace.
        trace.line("cmd\n");
        c.make(trace);
        const std::string out = reading(trace);
        EXPECT_TRUE(has(out, c.flag)) << out;
        // The flag must also be counted in the closing total, not just printed. Other flags beside
        // the expected one don't fail the test.
        EXPECT_FALSE(out.ends_with("\n0 flag(s)\n")) << out;
    }
}

// Events are 10 ms apart, so "RCo 1" runs from 10 ms to its last answer at 40 ms: 0.030 s. Its two
// write attempts count as one report and one retry, and that retry is the single flag. The "->"
// answers are not shown as a command's answer, which leaves the first one empty. Column widths are
// part of the comparison.
TEST(trace_reader, summary_has_one_line_per_command_with_its_counts) {
    trace_text trace;
    trace.line("RCo 1\n");
    trace.write(build_rco_request(1), 1, -1);
    trace.write(build_rco_request(1), 2, 65);
    trace.answer("->");
    trace.line("Red\n");
    trace.write(build_red_request(false));
    trace.answer("Red|FW v2.31\n");
    trace.answer("->");
    const std::string out = reading(trace, true);
    EXPECT_EQ(out,
              "\"RCo 1\"                      0.030 s     1 reports   1 retries  \"\"\n"
              "\"Red\"                        0.030 s     1 reports   0 retries  \"Red|FW v2.31\"\n"
              "1 flag(s)\n");
}

TEST(trace_reader, a_bad_line_stops_the_reading_with_its_number_after_what_came_before) {
    trace_text trace;
    trace.line("Red\n");
    // Added as raw text because the encoders can't produce "0g". Its time of 20000 follows the
    // 10000 of the line before, so the bytes are what gets refused, not the time.
    trace.text += "20000 t2 write attempt=1 result=65 bytes=0g\n";
    std::string out;
    EXPECT_EQ(read_trace_for_person(trace.text, false, out),
              "line 3: write without its attempt, result or 64 report bytes");
    // The output made before the error stays in `out`, so a person still sees the trace up to the
    // bad line.
    EXPECT_TRUE(has(out, "> \"Red\"")) << out;
}

}  // namespace
