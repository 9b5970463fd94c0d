// The data folder's lock on file systems that take no writes: a read-only folder still locks the
// file a station made there before, and one without it lets the station start (nothing can be
// written there to be held); a full one keeps the lock without the holder's pid. Root alone can
// mount the small file systems these need; elsewhere the cases are skipped.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "data_lock.h"

namespace {

class data_lock_on_a_small_disk : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
        place_ = std::filesystem::temp_directory_path() /
                 ("flashlink-lock-" + std::to_string(::getpid()));
        std::filesystem::create_directories(place_);
        if (::mount("tmpfs", place_.c_str(), "tmpfs", 0, "size=64k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) ::umount2(place_.c_str(), MNT_DETACH);
        std::error_code ignored;
        std::filesystem::remove_all(place_, ignored);
    }
    void make_read_only() {
        ASSERT_EQ(::mount(nullptr, place_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
    }
    std::filesystem::path place_;
    bool mounted_ = false;
};

TEST_F(data_lock_on_a_small_disk, a_read_only_folder_still_locks_the_file_made_there_before) {
    {
        const result<owned_fd> made = lock_data_folder(place_);  // as by a station stopped since
        ASSERT_TRUE(made) << made.reason();
    }
    make_read_only();
    const result<owned_fd> first = lock_data_folder(place_);
    ASSERT_TRUE(first) << first.reason();
    EXPECT_GE(first->get(), 0);
    const result<owned_fd> second = lock_data_folder(place_);
    ASSERT_FALSE(second);
    EXPECT_NE(second.reason().find("is in use by"), std::string::npos) << second.reason();
}

TEST_F(data_lock_on_a_small_disk, a_read_only_folder_without_the_file_lets_the_station_start) {
    make_read_only();
    const result<owned_fd> lock = lock_data_folder(place_);
    ASSERT_TRUE(lock) << lock.reason();
}

TEST_F(data_lock_on_a_small_disk, a_full_folder_keeps_the_lock_without_the_pid) {
    {
        std::ofstream filler(place_ / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    const result<owned_fd> first = lock_data_folder(place_);
    ASSERT_TRUE(first) << first.reason();
    const result<owned_fd> second = lock_data_folder(place_);
    ASSERT_FALSE(second);
    EXPECT_NE(second.reason().find("is in use by"), std::string::npos) << second.reason();
}

}  // namespace
