// The trace line format: what the writer encodes the readers decode unchanged, and every
// malformed line is refused with its line number and a reason, never read as something else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trace_format.h"

namespace {

// Round trip of one event line: the encoder calls append field after field to one string, the
// decoder takes it apart, and each value is compared with what went in. The values sit at the
// edges: the largest time, a negative number, an empty byte list, an empty text and a text holding
// every byte value.
TEST(trace_format, an_event_line_decodes_to_what_was_encoded) {
    // Holds the zero byte, newline, quote and backslash too, so the text comes back equal only if
    // whatever would end the line or the quoted value is escaped.
    std::string every_byte;
    for (int b = 0; b < 256; ++b)
        every_byte.push_back(static_cast<char>(b));
    const std::vector<std::uint8_t> report{0x01, 0x10, 0xFF, 0x00, 0xAB};

    // 2^64 - 1 is the largest time a 64-bit unsigned field holds; a decoder going through a signed
    // type would fail here.
    std::string line = trace_line_start(18446744073709551615ULL, 12, trace_kind::write);
    trace_put_number(line, "attempt", -3);
    trace_put_hex_number(line, "pid", 0xF3);
    trace_put_bytes(line, "bytes", report);
    trace_put_bytes(line, "none", {});
    trace_put_text(line, "text", every_byte);
    trace_put_text(line, "empty", "");

    trace_event event;
    // Asserted, not just expected: the checks below dereference what trace_field returns, which is
    // null for a field the event lacks.
    ASSERT_EQ(decode_trace_event(line, event), "") << line;
    EXPECT_EQ(event.micros, 18446744073709551615ULL);
    EXPECT_EQ(event.thread, 12);
    EXPECT_EQ(event.kind, "write");
    EXPECT_EQ(trace_number(event, "attempt"), -3);
    EXPECT_EQ(trace_number(event, "pid"), 0xF3);
    // trace_field gives the text as it stands in the line, so this pins the spelling: 0xF3 is
    // padded to four lower-case digits, while trace_number above sees only the value.
    EXPECT_EQ(*trace_field(event, "pid"), "0x00f3");
    EXPECT_EQ(trace_bytes(event, "bytes"), report);
    // An empty list must come back as a present but empty vector, not as nullopt. The decoder
    // refuses a bare "a=", so the encoder can't simply leave the value out.
    EXPECT_EQ(trace_bytes(event, "none"), std::vector<std::uint8_t>{});
    EXPECT_EQ(*trace_field(event, "text"), every_byte);
    EXPECT_EQ(*trace_field(event, "empty"), "");
    EXPECT_EQ(trace_field(event, "missing"), nullptr);
    // The line itself stays printable ASCII: a text editor and grep read it.
    for (const char c : line)
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << static_cast<int>(c);
}

// Two levels of checking: the line is well formed and decodes without a reason, and only the typed
// readers reject a value that doesn't suit them. A caller therefore has to test the optional even
// after a successful decode.
TEST(trace_format, malformed_values_read_as_none) {
    trace_event event;
    ASSERT_EQ(decode_trace_event("5 t1 read a=0x b=--1 c=1x d=abc e=0g f=12 g=-0x10", event), "");
    for (const char* key : {"a", "b", "c", "d"})
        EXPECT_EQ(trace_number(event, key), std::nullopt) << key;
    // The sign stands before the 0x prefix: -0x10 is -16.
    EXPECT_EQ(trace_number(event, "g"), -16);
    // Two digits make one byte, so the three digits of "abc" leave half a byte over and the whole
    // value is refused.
    EXPECT_EQ(trace_bytes(event, "d"), std::nullopt) << "odd length";
    EXPECT_EQ(trace_bytes(event, "e"), std::nullopt) << "not hexadecimal";
    EXPECT_EQ(trace_bytes(event, "f"), std::vector<std::uint8_t>{0x12});
}

// Being a C string, `line` ends at its first zero byte; a zero inside a line is tested in the
// whole-trace cases, whose text is a std::string.
struct bad_line {
    const char* line;
    const char* reason;
};

TEST(trace_format, malformed_event_lines_are_refused_with_a_reason) {
    // Reasons are compared in full, so changing a message in the decoder means changing it here.
    // Some cases differ from a good line by one character: a second space or a trailing one leaves
    // an empty field name, and a carriage return counts as a binary byte, so CRLF line ends are
    // refused.
    const bad_line cases[] = {
        {"", "empty line"},
        {"12", "no event after the time"},
        {"x t1 line", "malformed time"},
        {"99999999999999999999999 t1 line", "malformed time"},
        {"1 q1 line", "malformed thread"},
        {"1 t line", "malformed thread"},
        {"1 t1", "no event kind"},
        {"1 t1 Line", "malformed event kind"},
        {"1 t1 line text=\"abc", "unterminated text in field 'text'"},
        {"1 t1 line text=\"abc\\", "unterminated text in field 'text'"},
        {"1 t1 line text=\"\\q\"", "unknown escape in field 'text'"},
        {"1 t1 line text=\"\\x4\"", "bad \\x escape in field 'text'"},
        {"1 t1 line text=\"a\"b", "text not followed by a space"},
        {"1 t1 line  a=1", "malformed field name"},
        {"1 t1 line a=1 ", "malformed field name"},
        {"1 t1 line A=1", "malformed field name"},
        {"1 t1 line a=", "empty value in field 'a'"},
        {"1 t1 line a=\x01", "binary byte in the line"},
        {"1 t1 line\r", "binary byte in the line"},
    };
    for (const bad_line& c : cases) {
        trace_event event;
        EXPECT_EQ(decode_trace_event(c.line, event), c.reason) << c.line;
    }
}

// The version stands bare after the format's name but is read back as a field called "format".
// Later and earlier versions are both refused, and the name must match as a whole word:
// "flashlink-traces" is not accepted for its prefix.
TEST(trace_format, header_names_the_format_and_refuses_later_versions) {
    std::string line = trace_header_start();
    trace_put_text(line, "program", "flashlink");
    trace_event header;
    ASSERT_EQ(decode_trace_header(line, header), "");
    EXPECT_EQ(header.kind, "flashlink-trace");
    EXPECT_EQ(*trace_field(header, "format"), "1");
    EXPECT_EQ(*trace_field(header, "program"), "flashlink");

    EXPECT_EQ(decode_trace_header("flashlink-trace 2 program=\"x\"", header),
              "format version 2 is not one this reads (1)");
    EXPECT_EQ(decode_trace_header("flashlink-trace 0", header),
              "format version 0 is not one this reads (1)");
    EXPECT_EQ(decode_trace_header("flashlink-trace x", header), "malformed format version");
    EXPECT_EQ(decode_trace_header("flashlink-traces 1", header),
              "not a flashlink trace (no \"flashlink-trace\" header)");
    EXPECT_EQ(decode_trace_header("12 t1 answer text=\"x\"", header),
              "not a flashlink trace (no \"flashlink-trace\" header)");
}

// `error` is the whole message with its "line N: " prefix, empty when the trace is read to its
// end.
struct trace_case {
    const char* name;
    std::string text;
    std::string error;
    std::size_t events;  // events handed over before the end or the error
};

TEST(trace_format, a_whole_trace_is_read_in_order_or_refused_at_its_first_bad_line) {
    const std::string header = "flashlink-trace 1 program=\"flashlink\"\n";
    const trace_case cases[] = {
        {"whole", header + "1 t1 enumerate matches=0\n2 t1 exit\n", "", 2},
        {"without_last_newline", header + "1 t1 enumerate matches=0\n2 t1 exit", "", 2},
        {"header_only", header, "", 0},
        {"empty", "", "line 1: empty trace", 0},
        {"time_goes_back", header + "5 t1 exit\n4 t2 exit\n", "line 3: time goes back", 1},
        {"cut_in_a_text", header + "1 t1 answer text=\"Upg|Fla",
         "line 2: unterminated text in field 'text'", 0},
        {"blank_line", header + "1 t1 exit\n\n2 t1 exit\n", "line 3: empty line", 1},
        {"zero_byte", header + std::string("1 t1 exit\0\n", 11), "line 2: binary byte in the line",
         0},
        {"no_header", "1 t1 exit\n",
         "line 1: not a flashlink trace (no \"flashlink-trace\" header)", 0},
    };
    for (const trace_case& c : cases) {
        SCOPED_TRACE(c.name);
        trace_event decoded_header;
        std::size_t events = 0;
        std::size_t last_line = 0;
        const std::string error = read_trace_text(c.text, decoded_header,
                                                  [&](const trace_event&, std::size_t line_number) {
                                                      ++events;
                                                      last_line = line_number;
                                                      // An empty string tells the reader to go on;
                                                      // anything else would stop it.
                                                      return std::string();
                                                  });
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(events, c.events);
        if (events > 0) {
            EXPECT_EQ(last_line, events + 1);
        }
    }
}

TEST(trace_format, a_reason_from_the_reader_stops_it_at_that_line) {
    trace_event header;
    const std::string error = read_trace_text(
        "flashlink-trace 1\n1 t1 exit\n2 t1 close\n3 t1 exit\n", header,
        [](const trace_event& event, std::size_t) {
            return event.kind == "close" ? std::string("close before exit") : std::string();
        });
    EXPECT_EQ(error, "line 3: close before exit");
}

}  // namespace
