// Scratch folders and files: fresh folders, bytes written and read back as they are.
#include <gtest/gtest.h>

#include "byte_patterns.h"
#include "scratch_files.h"

namespace {

TEST(scratch_files, fresh_folders_and_byte_exact_files) {
    const auto one = make_scratch_folder("flashlink_support_");
    const auto two = make_scratch_folder("flashlink_support_");
    ASSERT_FALSE(one.empty());
    ASSERT_FALSE(two.empty());
    EXPECT_NE(one, two);
    EXPECT_TRUE(std::filesystem::is_empty(one));

    const std::vector<std::uint8_t> bytes{0x00, 0x0A, 0x0D, 0x1A, 0xFF, 0x00};
    EXPECT_TRUE(write_file(one / "bytes.bin", bytes));
    EXPECT_EQ(file_bytes(one / "bytes.bin"), bytes);
    // Writing again replaces the file: no tail of the longer content stays.
    EXPECT_TRUE(write_file(one / "bytes.bin", std::string_view("a\r\nb")));
    EXPECT_EQ(file_bytes(one / "bytes.bin"), text_bytes("a\r\nb"));

    EXPECT_FALSE(write_file(one / "no" / "folder.bin", bytes));
    EXPECT_TRUE(file_bytes(one / "missing.bin").empty());
    std::filesystem::remove_all(one);
    std::filesystem::remove_all(two);
}

}  // namespace
