// The HEX writer: records against published and hand-worked lines, the cut of an image into
// records, and a round trip through the program's own reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "bootlink.h"
#include "byte_patterns.h"
#include "intel_hex_writer.h"
#include "scratch_files.h"

namespace {

// The expected lines are literals, so a mistake in digits, byte order or checksum can't cancel
// itself out. The last check takes the byte form of the linear record that the table tests as
// text.
TEST(hex_record, known_lines) {
    struct record_case {
        const char* source;
        std::string line;
        std::string expected;
    };
    const record_case cases[] = {
        {"end-of-file record as the format defines it", end_record(), ":00000001FF\n"},
        {"the format's classic data record example",
         hex_record(hex_data, 0x0100,
                    {0x21, 0x46, 0x01, 0x36, 0x01, 0x21, 0x47, 0x01, 0x36, 0x00, 0x7E, 0xFE, 0x09,
                     0xD2, 0x19, 0x01}),
         ":10010000214601360121470136007EFE09D2190140\n"},
        {"linear address 0x1D00, the program's flash window", linear_record(0x1D00),
         ":020000041D00DD\n"},
        {"segment 0x1000, by hand: 02+00+00+02+10+00 = 0x14, 0x100-0x14 = EC",
         segment_record(0x1000), ":020000021000EC\n"},
        {"sum of 0x100 exactly: the checksum is 00", hex_record(hex_data, 0, {0xFF}),
         ":01000000FF00\n"},
    };
    for (const record_case& c : cases)
        EXPECT_EQ(c.line, c.expected) << c.source;
    EXPECT_EQ(hex_record_bytes(hex_linear, 0, {0x1D, 0x00}),
              (std::vector<std::uint8_t>{0x02, 0x00, 0x00, 0x04, 0x1D, 0x00, 0xDD}));
}

// The 24 bytes start 8 below a 64 KiB boundary, so they split into 8 and 16. The second chunk lies
// in the same upper half, 0x9D01, and therefore adds a data record but no address record.
TEST(hex_text, records_of_16_never_across_64_kib_with_an_address_record_per_upper_half) {
    const std::vector<hex_chunk> chunks{{0x9D00FFF8, pattern_bytes(24)}, {0x9D010100, {0xAA}}};
    const auto first = std::span(chunks[0].bytes);
    const std::string expected =
        linear_record(0x9D00) + hex_record(hex_data, 0xFFF8, first.first(8)) +
        linear_record(0x9D01) + hex_record(hex_data, 0x0000, first.subspan(8)) +
        hex_record(hex_data, 0x0100, {0xAA}) + end_record();
    EXPECT_EQ(hex_text(chunks), expected);
    // Two linear, three data and one end record.
    EXPECT_EQ(hex_record_count(expected), 6u);
    // The middle line has a colon too, but not as its first character.
    EXPECT_EQ(hex_record_count(":00000001FF\r\n# a comment: not a record\n:00000001FF"), 2u);
    EXPECT_EQ(hex_text({}), end_record());
}

TEST(hex_text, reads_back_through_the_programs_reader) {
    const auto folder = make_scratch_folder("flashlink_support_");
    ASSERT_FALSE(folder.empty());
    // 70000 is more than 65536, so wherever the data starts the reader has to follow a change of
    // the upper address half.
    const auto data = random_bytes(70000, 3);  // crosses a 64 KiB boundary
    const auto path = folder / "image.hex";
    ASSERT_TRUE(write_file(path, hex_image_text(data, image_base + 0x8000)));
    std::vector<std::uint8_t> image(image_size);
    {
        // The deleter closes the file at the end of the inner block, before the folder is removed.
        const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(
            std::fopen(path.string().c_str(), "r"), &std::fclose);
        ASSERT_TRUE(file);
        const covered_range covered = lay_hex_file(file.get(), image_span(image));
        EXPECT_EQ(covered.lowest, image_base + 0x8000);
        // The upper bound is exclusive: it lies 70000 above the lowest address, one past the last
        // byte.
        EXPECT_EQ(covered.highest, image_base + 0x8000 + data.size());
    }
    EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin() + 0x8000));
    std::filesystem::remove_all(folder);
}

}  // namespace
