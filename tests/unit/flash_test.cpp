// hex_to_bytes, the HEX line reader, and "Ers" / "Upg" against the in-process device stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <vector>

#include "bootlink.h"
#include "fake_hid.h"
#include "profile.h"
#include "test_files.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// ---- hex_to_bytes ----------------------------------------------------------------------------

// Every pair of non-zero characters decodes to what sscanf's "%x" reads from "0x" and the pair.
TEST(hex_to_bytes, every_pair_reads_like_percent_x) {
    // Only the first nine differing pairs are reported one by one; the count still covers all
    // 65,025, so a broken decoder doesn't flood the log.
    int mismatches = 0;
    // Both loops start at 1 because a NUL in a pair stops the decoder instead of giving a byte;
    // the worked examples below cover that.
    for (int a = 1; a < 256; ++a) {
        for (int b = 1; b < 256; ++b) {
            // Values from 128 up turn negative where char is signed, so the pairs also show that
            // such characters count as non-digits.
            const char text[3] = {static_cast<char>(a), static_cast<char>(b), '\0'};
            // Room for two bytes though one is due: the NUL after the pair must end the decoding,
            // so the second byte has to keep its 0xEE.
            std::array<std::uint8_t, 2> out{0xEE, 0xEE};
            const std::size_t count = hex_to_bytes(text, out);
            const char probe[5] = {'0', 'x', text[0], text[1], '\0'};
            unsigned value = 0;  // sscanf stores nothing when no digit follows "0x"
            std::sscanf(probe, "%x", &value);
            if (count != 1 || out[0] != value || out[1] != 0xEE) {
                if (++mismatches < 10) ADD_FAILURE() << "pair " << a << ", " << b;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// text_length serves only the trace message. hex_to_bytes gets the bare pointer and finds the end
// by the zero bytes, so a case with an embedded NUL tests the stop rule itself.
struct hex_case {
    const char* text;
    std::size_t text_length;  // with embedded zero bytes
    bytes expected;
};

TEST(hex_to_bytes, worked_examples_and_the_stop_rule) {
    // "ABC\n" traced: AB gives 0xAB, C with the LF gives 0x0C from its one leading digit, and the
    // closing NUL then stops. In "ABC" the C pairs with the NUL and gives nothing. The literals
    // with an inner NUL are split in two because "\0" directly followed by 34 or 45 would be read
    // as a longer octal escape.
    const hex_case cases[] = {
        {"0A1b\n", 5, {0x0A, 0x1B}},        // the LF pairs with the NUL
        {"ABC", 3, {0xAB}},                 // a lone last digit is ignored
        {"ABC\n", 4, {0xAB, 0x0C}},         // ... unless the LF pairs with it
        {"", 0, {}},                        //
        {"7G", 2, {0x07}},                  // leading digits only
        {"G7", 2, {0x00}},                  // no leading digit
        {"ff00FF", 6, {0xFF, 0x00, 0xFF}},  // either case
        {"A", 1, {}},                       // a pair of a digit and the NUL
        {"12\0"
         "34",
         5,
         {0x12}},  // a NUL as the first of a pair stops
        {"123\0"
         "45",
         6,
         {0x12}},  // ... and as the second
    };
    for (const hex_case& c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text_length));
        // Eight bytes are more than any case yields, so it is the text and not a full output that
        // ends the decoding.
        bytes out(8, 0xEE);
        const std::size_t count = hex_to_bytes(c.text, out);
        out.resize(count);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(hex_to_bytes, stops_when_the_output_is_full) {
    bytes out(4, 0xEE);
    // Six pairs are offered to a span of three: the result counts the bytes stored, not the pairs
    // present, and the byte just past the span must stay 0xEE.
    EXPECT_EQ(hex_to_bytes("010203040506", std::span(out).first(3)), 3u);
    EXPECT_EQ(out, (bytes{0x01, 0x02, 0x03, 0xEE}));
    // A null text is accepted and decodes to nothing.
    EXPECT_EQ(hex_to_bytes(nullptr, out), 0u);
}

// ---- read_hex_line ---------------------------------------------------------------------------

std::vector<std::string> lines_of(std::string_view content) {
    // Written to a real file and opened in binary mode, so that no CR or LF is translated before
    // the reader sees it.
    const std::string path = test_files::write("lines.hex", content);
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"),
                                                            &std::fclose);
    std::vector<std::string> lines;
    // The reader borrows the FILE pointer; the unique_ptr above owns it and closes it when the
    // function returns.
    hex_line_reader reader{.file = file.get()};
    std::string_view line;
    // Each view is copied into a string at once, because a string_view doesn't own its characters
    // and the next call reads on.
    while (read_hex_line(reader, line))
        lines.emplace_back(line);
    return lines;
}

// content is a std::string, not a C string, so that a case can hold zero bytes.
struct line_case {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
};

TEST(read_hex_line, lines_are_read_whole_with_the_cr_dropped) {
    const std::string record_255 = hex_record(0x00, 0x1234, bytes(255, 0xA5));
    // The longest record: 1 length, 2 address, 1 type, 255 data and 1 checksum byte are 260 bytes,
    // so 520 digits, and the colon makes 521.
    ASSERT_EQ(record_255.size(), 522u);  // 521 characters and the LF
    const std::string long_junk(5000, 'J');
    // Literals with zero bytes are given with their length, since std::string would otherwise stop
    // at the first one. The expected lines keep their LF, a CR LF shrinks to the LF, and only a
    // last line without LF comes back without one.
    const line_case cases[] = {
        {"LF ends", ":00000001FF\n:00000001FF\n", {":00000001FF\n", ":00000001FF\n"}},
        {"CR LF ends", ":00000001FF\r\n:00000001FF\r\n", {":00000001FF\n", ":00000001FF\n"}},
        {"no last LF", "A\nB", {"A\n", "B"}},
        {"blank lines", "\n\r\n\n", {"\n", "\n", "\n"}},
        {"empty file", "", {}},
        {"a CR not before the LF stays", "A\rB\n", {"A\rB\n"}},
        {"record of 255 data bytes", record_255, {record_255}},
        {"zero bytes stay in the line",
         std::string("A\0B\n\0\n", 6),
         {std::string("A\0B\n", 4), std::string("\0\n", 2)}},
        {"a zero byte last, no LF", std::string("AB\0", 3), {std::string("AB\0", 3)}},
        {"lines around 128 characters",
         std::string(126, 'K') + "\n" + std::string(127, 'L') + "\r\n" + std::string(128, 'M') +
             "\n" + std::string(126, 'N'),
         {std::string(126, 'K') + "\n", std::string(127, 'L') + "\n", std::string(128, 'M') + "\n",
          std::string(126, 'N')}},
        {"an absurd line is kept up to the bound, its rest dropped",
         long_junk + "\n:00000001FF\n",
         {std::string(max_hex_line, 'J') + "\n", ":00000001FF\n"}},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lines_of(c.content), c.lines);
    }
}

// Short lines of 'A' that fill exactly `bytes` bytes of a file: the lines up to a point in a block.
std::vector<std::string> filler_lines(std::size_t bytes) {
    std::vector<std::string> lines;
    // Lines of 64 bytes with their LF, then a last one of 1 to 64 bytes: 130 gives 64, 64 and 2,
    // while 128 gives 64 and 64. The loop stops at 64 and not at 0, so an exact multiple leaves no
    // empty remainder. The parameter hides the vector alias of the same name in this function.
    for (; bytes > 64; bytes -= 64)
        lines.push_back(std::string(63, 'A') + "\n");
    if (bytes > 0) lines.push_back(std::string(bytes - 1, 'A') + "\n");
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line;
    return text;
}

std::vector<std::string> plus(std::vector<std::string> lines, std::vector<std::string> more) {
    // Both lists are taken by value, so the caller's filler lines stay as they were.
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

// Lines that cross the end of a read block, or outgrow one, read as lines within one do; the
// reader's position after each is the file's offset just past it.
TEST(read_hex_line, lines_across_read_blocks) {
    const std::size_t block = hex_read_block;
    const std::string end_line = ":00000001FF\n";
    // The bound counts the characters before the LF: a cut line is max_hex_line characters and
    // then its LF.
    const std::string cut_j = std::string(max_hex_line, 'J') + "\n";
    // The filler places the line under test at a known distance from the block's end. With block -
    // 4, four of the end record's twelve bytes lie in the first block and eight in the next; with
    // block - 2, "B\r" closes the first block and the LF opens the second. With block - 10, the CR
    // is exactly the last character kept, and it is dropped although characters and not the LF
    // follow it in the file.
    const line_case cases[] = {
        {"a record across the block's end", joined(filler_lines(block - 4)) + end_line,
         plus(filler_lines(block - 4), {end_line})},
        {"a CR LF split by the block's end", joined(filler_lines(block - 2)) + "B\r\nC\n",
         plus(filler_lines(block - 2), {"B\n", "C\n"})},
        {"a long line across the block's end is cut",
         joined(filler_lines(block - 100)) + std::string(2000, 'J') + "\r\n" + end_line,
         plus(filler_lines(block - 100), {cut_j, end_line})},
        {"a cut line whose last kept character is a CR loses it",
         joined(filler_lines(block - 10)) + std::string(max_hex_line - 1, 'J') + "\rJJJ\n",
         plus(filler_lines(block - 10), {std::string(max_hex_line - 1, 'J') + "\n"})},
        {"a line longer than three blocks",
         std::string(3 * block + 7, 'J') + "\n" + end_line,
         {cut_j, end_line}},
        {"a last line without LF, longer than two blocks",
         end_line + std::string(2 * block, 'K'),
         {end_line, std::string(max_hex_line, 'K')}},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = test_files::write("blocks.hex", c.content);
        std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"),
                                                                &std::fclose);
        hex_line_reader reader{.file = file.get()};
        std::vector<std::string> lines;
        std::vector<std::uint64_t> positions;
        std::string_view line;
        while (read_hex_line(reader, line)) {
            lines.emplace_back(line);
            positions.push_back(reader.position);
        }
        // EXPECT_TRUE with the two counts keeps a failure short; EXPECT_EQ would print the long
        // lines themselves.
        EXPECT_TRUE(lines == c.lines)
            << lines.size() << " lines, " << c.lines.size() << " expected";
        // The expected positions come from the raw content, so dropped CRs and the cut part of a
        // long line count too. In the split CR LF case, the last two lines end at block + 1 and
        // block + 3.
        std::vector<std::uint64_t> line_ends;
        for (std::size_t at = 0; at < c.content.size();) {
            const std::size_t lf = c.content.find('\n', at);
            at = lf == std::string::npos ? c.content.size() : lf + 1;
            line_ends.push_back(at);
        }
        EXPECT_EQ(positions, line_ends);
    }
}

TEST(decode_record_line, decodes_after_the_colon_within_one_record) {
    std::array<std::uint8_t, max_record_bytes> record;
    record.fill(0xEE);
    EXPECT_EQ(decode_record_line(":020000041D00DD\n", record), 7u);
    // The record is seven bytes long, and the eighth byte is expected to be zero, not the 0xEE it
    // was filled with: the decoder clears what follows the record. Callers must go by the returned
    // count.
    EXPECT_EQ(bytes(record.begin(), record.begin() + 8),
              (bytes{0x02, 0x00, 0x00, 0x04, 0x1D, 0x00, 0xDD, 0x00}));
    // Without the leading colon, a line is no record and gives zero bytes, even if the rest is
    // valid hex.
    EXPECT_EQ(decode_record_line("020000041D00DD\n", record), 0u);
    const std::string record_255 = hex_record(0x00, 0, bytes(255, 0xA5));
    EXPECT_EQ(decode_record_line(record_255, record), 260u);
    // More digits than any record holds: the surplus is dropped.
    EXPECT_EQ(decode_record_line(":" + std::string(800, '1') + "\n", record), 260u);
}

// ---- erase_flash and program_flash ------------------------------------------------------------

class flash_commands : public ::testing::Test {
protected:
    // The fake's state is shared by the whole test program, so writes or queued failures of an
    // earlier test would otherwise show up here.
    void SetUp() override { fake_hid::reset(); }
};

// The whole erase report: start byte 0x01, payload 0x02, checksum 0x2042 with its low byte first,
// end byte 0x04, and zeros up to the report's end from the value initialisation.
report_bytes erase_report() {
    report_bytes report{};
    const bytes frame{0x01, 0x02, 0x42, 0x20, 0x04};
    std::copy(frame.begin(), frame.end(), report.begin());
    return report;
}

TEST_F(flash_commands, erase_sends_one_report_and_answers_even_when_the_device_is_gone) {
    testing::internal::CaptureStdout();
    erase_flash(fake_hid::device());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Ers|Flash Erased\n");
    const auto reports = fake_hid::written_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], erase_report());

    fake_hid::reset();
    // When the queued results run out, the fake's writes succeed again, so the queue has to
    // outlast every attempt made for this one report.
    fake_hid::state().write_results.assign(100, -1);
    testing::internal::CaptureStdout();
    erase_flash(fake_hid::device());
    // The error is printed once for the report, not once per attempt, and the answer line follows
    // all the same.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Unable to write()\nError: fake write failure\nErs|Flash Erased\n");
}

// The frames written after the erase report, unstuffed (payload and checksum), each checked
// for its checksum. Decoded here on its own, not with the program's decoder: every frame starts
// a report, and the rest of its last report is zero padding.
std::vector<bytes> program_frames() {
    const auto reports = fake_hid::written_reports();
    bytes wire;
    // Starts at 1 because report 0 is the erase report, so a caller must have run a whole program
    // command since the last reset.
    for (std::size_t r = 1; r < reports.size(); ++r) {
        wire.insert(wire.end(), reports[r].begin(), reports[r].end());
    }
    std::vector<bytes> frames;
    for (std::size_t at = 0; at < wire.size();) {
        EXPECT_EQ(wire[at], 0x01) << "a frame starts a report";
        bytes frame;
        std::size_t i = at + 1;
        // An unescaped 0x04 ends the frame. 0x10 is dropped and the byte after it taken as it is,
        // so 0x10 0x04 gives a data byte 0x04 and the walk goes on.
        for (; i < wire.size() && wire[i] != 0x04; ++i) {
            if (wire[i] == 0x10) ++i;
            if (i < wire.size()) frame.push_back(wire[i]);
        }
        EXPECT_LT(i, wire.size()) << "the frame ends with EOT";
        // The padding runs from the byte after the end byte to the next multiple of 64: an end
        // byte at index 18 leaves 19 to 63 to check, one at 63 leaves none. The std::min calls
        // keep the range inside the data when no end byte was found.
        EXPECT_TRUE(std::all_of(
            wire.begin() + static_cast<std::ptrdiff_t>(std::min(i + 1, wire.size())),
            wire.begin() + static_cast<std::ptrdiff_t>(std::min((i / 64 + 1) * 64, wire.size())),
            [](auto b) { return b == 0; }));
        // Moved on before the length check below, so that its continue can't loop on the same
        // frame forever.
        at = (i / 64 + 1) * 64;
        // One payload byte and two checksum bytes are the least a frame can have; with fewer, the
        // size arithmetic below would wrap around.
        if (frame.size() < 3) {
            ADD_FAILURE() << "frame too short";
            continue;
        }
        // The checksum is sent low byte first, so 0x46 0xF9 reads as 0xF946. It covers the
        // unstuffed payload, including the leading command byte.
        const std::uint16_t crc = frame[frame.size() - 2] | (frame[frame.size() - 1] << 8);
        frame.resize(frame.size() - 2);
        EXPECT_EQ(crc16(frame), crc);
        frames.push_back(frame);
    }
    return frames;
}

// Records per frame, walking the payload by the records' length bytes.
std::vector<int> records_per_frame(const std::vector<bytes>& frames) {
    std::vector<int> counts;
    for (const bytes& payload : frames) {
        EXPECT_EQ(payload[0], 0x03);
        int count = 0;
        std::size_t at = 1;
        while (at < payload.size()) {
            // The length byte counts the data only; length, two address bytes, type and checksum
            // add five. For the payload of the two-record example, at goes from 1 to 8 to 13,
            // which is its size.
            at += 5u + payload[at];
            ++count;
        }
        // A record split over two frames would make the walk overshoot the payload here.
        EXPECT_EQ(at, payload.size()) << "records end with the payload";
        EXPECT_LE(payload.size(), max_program_payload);
        counts.push_back(count);
    }
    return counts;
}

std::string data_records(int count, std::size_t data_bytes) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        // Record i is filled with the value i, so records 1, 4 and 16 are made of bytes that need
        // escaping on the wire. The frame limits are therefore tested on payloads that grow when
        // they are sent.
        text += hex_record(0x00, static_cast<std::uint16_t>(i * data_bytes),
                           bytes(data_bytes, static_cast<std::uint8_t>(i)));
    }
    return text;
}

std::string run_program(const std::string& content) {
    const std::string path = test_files::write("program.hex", content);
    // Reset just before the command, so that the reports read afterwards, with the erase report
    // first, belong to this run alone.
    fake_hid::reset();
    testing::internal::CaptureStdout();
    program_flash(path.c_str(), fake_hid::device());
    return testing::internal::GetCapturedStdout();
}

TEST_F(flash_commands, two_record_example_on_the_wire) {
    EXPECT_EQ(run_program(":020000041D00DD\n:00000001FF\n"),
              "Ers|Flash Erased\nUpg|Flash Programmed\n");
    const auto reports = fake_hid::written_reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], erase_report());
    // Payload 0x03 and then the two records without their colons. The 0x04 and 0x01 type bytes are
    // each preceded by 0x10, the end byte isn't, and the checksum 0xF946 stands before it. These
    // 19 bytes leave 45 of zero padding.
    const bytes frame{0x01, 0x03, 0x02, 0x00, 0x00, 0x10, 0x04, 0x1D, 0x00, 0xDD,
                      0x00, 0x00, 0x00, 0x10, 0x01, 0xFF, 0x46, 0xF9, 0x04};
    bytes expected(64, 0);
    std::copy(frame.begin(), frame.end(), expected.begin());
    EXPECT_EQ(bytes(reports[1].begin(), reports[1].end()), expected);
}

struct program_case {
    const char* name;
    std::string content;
    std::vector<int> frames;  // records in each frame
};

TEST_F(flash_commands, records_are_grouped_ten_to_a_frame_within_311_bytes) {
    const std::string twelve = data_records(12, 16);
    std::string with_blanks;
    // Puts a blank or a comment line, in turn, after each record. This relies on every record
    // ending with an LF: a failed find plus one would be 0 and start the loop over.
    for (std::size_t at = 0, n = 0; at < twelve.size(); ++n) {
        const std::size_t end = twelve.find('\n', at) + 1;
        with_blanks += twelve.substr(at, end - at);
        with_blanks += (n % 2 == 0) ? "\n" : "; a comment line\n";
        at = end;
    }
    // A frame closes at ten records, or earlier when the next would pass 311 bytes. Ten records of
    // 26 data bytes are 1 + 10 * 31 = 311 and just fit. With 60 data bytes, four make 261 and a
    // fifth would make 326; with 255, one makes 261 and a second 521.
    const program_case cases[] = {
        {"25 records", data_records(25, 16), {10, 10, 5}},
        {"20 records: no empty third frame", data_records(20, 16), {10, 10}},
        {"1 record", data_records(1, 16), {1}},
        {"empty file: no frame", "", {}},
        {"blank and comment lines do not count", with_blanks, {10, 2}},
        {"records of 26 data bytes fill 311 bytes", data_records(11, 26), {10, 1}},
        {"records of 60 data bytes: four to a frame", data_records(10, 60), {4, 4, 2}},
        {"records of 255 data bytes: one to a frame", data_records(3, 255), {1, 1, 1}},
    };
    for (const program_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_program(c.content), "Ers|Flash Erased\nUpg|Flash Programmed\n");
        EXPECT_EQ(fake_hid::written_reports().front(), erase_report());
        EXPECT_EQ(records_per_frame(program_frames()), c.frames);
    }
}

TEST_F(flash_commands, a_record_line_that_decodes_to_nothing_still_counts) {
    // The bare colon is the tenth record line and closes the first frame without adding a byte, so
    // the last two records go into a second one.
    run_program(data_records(9, 16) + ":\n" + data_records(2, 16));
    const auto frames = program_frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].size(), 1u + 9 * 21);  // nine records and the empty tenth
    EXPECT_EQ(records_per_frame({frames[1]}), std::vector<int>{2});
}

TEST_F(flash_commands, record_bytes_reach_the_device_unchanged) {
    const std::string lf = data_records(3, 16) + ":00000005FB\n" + end_record();
    std::string crlf;
    for (char c : lf)
        crlf += (c == '\n') ? std::string("\r\n") : std::string(1, c);

    run_program(lf);
    const auto frames = program_frames();
    ASSERT_EQ(frames.size(), 1u);
    // A 16-byte data record adds 21 bytes; the type 05 line and the end record 5 each.
    EXPECT_EQ(frames[0].size(), 1u + 3 * 21 + 5 + 5);
    std::array<std::uint8_t, max_record_bytes> record{};
    // Record 0 of data_records has address 0 and sixteen zero bytes, the same as the one decoded
    // here. It is compared from offset 1 because the payload starts with its command byte.
    const std::size_t first = decode_record_line(hex_record(0, 0, bytes(16, 0)), record);
    EXPECT_TRUE(std::equal(record.begin(), record.begin() + first, frames[0].begin() + 1));

    // frames is a copy, so it outlives the reset in run_program and can be compared with the
    // second run.
    run_program(crlf);
    EXPECT_EQ(program_frames(), frames);
}

TEST_F(flash_commands, missing_file_leaves_the_device_erased_without_an_upg_line) {
    const std::string missing = (test_files::folder() / "no-such-file.hex").string();
    // The file is missed only after the erase has been sent, so one report goes out and a wrong
    // path still costs the device its flash contents.
    testing::internal::CaptureStdout();
    program_flash(missing.c_str(), fake_hid::device());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Ers|Flash Erased\n");
    EXPECT_EQ(fake_hid::written_reports().size(), 1u);
}

// A report that cannot be written after every attempt is part of the outcome, while the answer
// lines stay as they always were; with machine lines on, each such report gives its line at
// once, between the command's progress lines.
TEST_F(flash_commands, a_report_written_in_no_attempt_is_part_of_the_outcome) {
    const std::string path = test_files::write("failing.hex", data_records(25, 16));
    struct outcome_case {
        const char* name;
        // Counted from 1, which leaves 0 free for a run without failures.
        std::size_t failing_write;  // the first of write_attempts failing calls; none: 0
        command_outcome outcome;
        std::string answers;
        std::string machine_lines;
    };
    const std::string size = std::to_string(std::filesystem::file_size(path));
    const std::string failure = "Unable to write()\nError: fake write failure\n";
    // A record line is a colon, 42 digits and the LF, 44 characters, so the first frame of ten
    // ends at 440 of the file's 1100. A failure line carries the position reached so far, which is
    // still 0 for the erase report and for the first frame.
    const outcome_case cases[] = {
        {"every report written", 0, command_outcome::done,
         "Ers|Flash Erased\nUpg|Flash Programmed\n",
         "progress Upg 0 " + size + "\nprogress Upg " + size + " " + size + "\n"},
        {"the erase report", 1, command_outcome::write_failed,
         failure + "Ers|Flash Erased\nUpg|Flash Programmed\n",
         "progress Upg 0 " + size + "\nwrite-failed Upg 0 " + size + "\nprogress Upg " + size +
             " " + size + "\n"},
        // The attempts take over a second: the update after that frame is due at once. Each
        // record line of 16 data bytes is 44 characters long.
        {"a report of the first frame", 2, command_outcome::write_failed,
         "Ers|Flash Erased\n" + failure + "Upg|Flash Programmed\n",
         "progress Upg 0 " + size + "\nwrite-failed Upg 0 " + size + "\nprogress Upg 440 " + size +
             "\nprogress Upg " + size + " " + size + "\n"},
    };
    // A switch for the whole process, so it is turned off again after the loop. The loop uses
    // EXPECT and not ASSERT, which would return early and leave it on for later tests.
    progress_machine_lines(true);
    for (const outcome_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_hid::reset();
        // With 2, one success lets the erase report through, then write_attempts failures use up
        // all attempts for the next report, and the emptied queue lets the remaining ones succeed.
        if (c.failing_write > 0) {
            fake_hid::state().write_results.assign(c.failing_write - 1, 65);
            fake_hid::state().write_results.insert(fake_hid::state().write_results.end(),
                                                   write_attempts, -1);
        }
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(program_flash(path.c_str(), fake_hid::device()), c.outcome);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.answers);
        std::string machine;
        // Only the machine lines are compared; other text on stderr is skipped and may change
        // without breaking this test.
        std::istringstream errors(testing::internal::GetCapturedStderr());
        for (std::string line; std::getline(errors, line);)
            if (line.starts_with("progress ") || line.starts_with("write-failed "))
                machine += line + "\n";
        EXPECT_EQ(machine, c.machine_lines);
    }
    progress_machine_lines(false);

    // The erase command on its own reports the failed write in its outcome too, not just as part
    // of programming.
    fake_hid::reset();
    fake_hid::state().write_results.assign(write_attempts, -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(erase_flash(fake_hid::device()), command_outcome::write_failed);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), failure + "Ers|Flash Erased\n");
}

}  // namespace
