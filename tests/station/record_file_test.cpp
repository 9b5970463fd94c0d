// The SQLite record's file under a running station: read beside a writer that waits for another
// process's lock, and deleted or replaced by another file while rows are written.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "record_fixture.h"
#include "station_checks.h"

namespace {

using namespace std::chrono_literals;

class record_sqlite_file : public record_database {
protected:
    void SetUp() override { use("sqlite"); }
    std::filesystem::path file() const { return folder_ / "record.sqlite"; }
};

TEST_F(record_sqlite_file, reads_answer_while_a_write_waits_for_another_connections_lock) {
    auto record = open();
    ASSERT_NE(record, nullptr);
    record->finish_run(sample_row("r1", "2026-12-16T10:00:01Z", "S", result_passed));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &other), SQLITE_OK);
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> closer(other, sqlite3_close);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    // The write waits for the lock, up to the busy timeout; the reads that follow it must not.
    auto writing = std::async(std::launch::async, [&] {
        record->finish_run(sample_row("r2", "2026-12-16T10:00:02Z", "S", result_failed));
    });
    std::this_thread::sleep_for(200ms);  // the write goes first
    const std::vector<std::string> listed = listing(*record);
    const run_counts counts = record->counts("station-1", "");
    const bool row_read = record->run("r1").has_value();
    const record_state state = record->state();
    EXPECT_EQ(writing.wait_for(0s), std::future_status::timeout)
        << "the reads answered only once the write was done";
    EXPECT_EQ(listed, std::vector<std::string>{"r1:passed"});
    EXPECT_EQ(counts.passed, 1u);
    EXPECT_TRUE(row_read);
    EXPECT_EQ(state.unwritten, 0u);

    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    writing.get();
    EXPECT_EQ(listing(*record), (std::vector<std::string>{"r2:failed", "r1:passed"}));
    EXPECT_EQ(record->counts("station-1", "").failed, 1u);
}

// Rows another process adds to the file count, as the station's own do, within seconds.
TEST_F(record_sqlite_file, rows_another_process_adds_are_counted) {
    auto record = open();
    ASSERT_NE(record, nullptr);
    record->finish_run(sample_row("r1", "2026-12-16T10:00:01Z", "S", result_passed));
    EXPECT_EQ(record->counts("station-1", "").passed, 1u);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &other), SQLITE_OK);
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> closer(other, sqlite3_close);
    ASSERT_EQ(
        sqlite3_exec(other,
                     "INSERT INTO runs SELECT 'r0', station, port, serial, product_id, "
                     "firmware_name, firmware_sha256, header_lines, header_product, "
                     "header_firmware, header_date, header_comment, "
                     "'2026-12-16T09:00:00Z', finished_at, 'failed', step, reason, version, "
                     "trace_kept, order_id, app_version, readback_sha256, operator, reason_class "
                     "FROM runs "
                     "WHERE id = 'r1'",
                     nullptr, nullptr, nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(other);
    EXPECT_TRUE(eventually([&] { return record->counts("station-1", "").failed == 1; }, 10s));
    EXPECT_EQ(record->counts("station-1", "").passed, 1u);
    EXPECT_EQ(record->counts("station-1", "").first, "2026-12-16T09:00:00Z");
}

// What takes the file's place: nothing, or another record holding a row of its own.
struct file_change {
    const char* name;
    bool replaced;
};
const file_change file_changes[] = {{"deleted", false}, {"replaced", true}};

TEST_F(record_sqlite_file, a_file_deleted_or_replaced_gets_every_row_again) {
    for (const auto& [name, replaced] : file_changes) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        const std::size_t heard_before = notices().size();
        auto record = open();
        ASSERT_NE(record, nullptr);
        record->start_run(sample_row("r1", "2026-12-16T10:00:01Z", "S", result_running));
        record->finish_run(sample_row("r1", "2026-12-16T10:00:01Z", "S", result_passed));
        record->start_run(sample_row("r2", "2026-12-16T10:00:02Z", "S", result_running));

        const std::filesystem::path elsewhere = folder_ / "elsewhere";
        if (replaced) {
            std::string error;
            auto another = open_record("", elsewhere, "station-9", error, {});
            ASSERT_NE(another, nullptr) << error;
            run_row theirs = sample_row("x", "2026-12-16T09:00:00Z", "S", result_failed);
            theirs.station = "station-9";
            another->finish_run(theirs);
            another.reset();
            std::filesystem::rename(elsewhere / "record.sqlite", file());
        } else {
            for (const char* suffix : {"", "-wal", "-shm"})
                std::filesystem::remove(file().string() + suffix);
        }
        // Told once, then written again; runs go on meanwhile.
        const std::string done_line = "2 rows written again into the record ";
        ASSERT_TRUE(eventually([&] { return notices().size() >= heard_before + 2; }, 10s));
        EXPECT_EQ(notices()[heard_before],
                  "the record " + file().string() + " was " + name +
                      " while the station ran; its rows are written again into a new file there");
        EXPECT_EQ(notices()[heard_before + 1], done_line + file().string());
        const record_state state = record->state();
        EXPECT_FALSE(state.file_replaced_at.empty());
        EXPECT_TRUE(state.file_rewritten);
        record->finish_run(sample_row("r2", "2026-12-16T10:00:02Z", "S", result_failed));
        const std::vector<std::string> expected =
            replaced ? std::vector<std::string>{"r2:failed", "r1:passed", "x:failed"}
                     : std::vector<std::string>{"r2:failed", "r1:passed"};
        EXPECT_EQ(listing(*record), expected);
        EXPECT_EQ(record->counts("station-1", "").passed, 1u);
        EXPECT_EQ(record->counts("station-1", "").failed, 1u);
        record.reset();

        // After a restart every finished run is in the file at the path.
        record = open();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(listing(*record), expected);
        EXPECT_FALSE(std::filesystem::exists(file().string() + ".saved"));
        EXPECT_EQ(notices().size(), heard_before + 2);
    }
}

// The data folder on a file system of its own, made read-only between two sessions: the station
// reads its record as it stands, keeps new rows in memory, says so, and writes them once the file
// system takes writes again. (Root alone can mount; elsewhere the case is skipped.)
TEST_F(record_sqlite_file, a_record_on_a_read_only_file_system_is_read_and_takes_its_rows_later) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    const std::filesystem::path place = folder_ / "disk";
    std::filesystem::create_directories(place);
    if (::mount("tmpfs", place.c_str(), "tmpfs", 0, "size=2m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    // Gone with the test, whatever assertion ends it.
    const std::unique_ptr<const char, void (*)(const char*)> unmount(
        place.c_str(), [](const char* path) { ::umount2(path, MNT_DETACH); });
    const std::filesystem::path data = place / "data";
    const std::filesystem::path file = data / "record.sqlite";
    std::string error;
    auto record = open_record("", data, "station-1", error, heard());
    ASSERT_NE(record, nullptr) << error;
    record->finish_run(sample_row("r1", "2026-12-16T10:00:01Z", "S", result_passed));
    record->start_run(sample_row("left", "2026-12-16T10:00:02Z", "S", result_running));
    record.reset();
    ASSERT_EQ(::mount(nullptr, place.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);

    record = open_record("", data, "station-1", error, heard());
    ASSERT_NE(record, nullptr) << error;
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(notices()[0], "the record " + file.string() +
                                " can't be written (read-only); it is read as it stands, and its "
                                "new rows are kept in memory until it takes them");
    EXPECT_EQ(listing(*record), (std::vector<std::string>{"left:running", "r1:passed"}));
    record->start_run(sample_row("r2", "2026-12-16T10:00:03Z", "S", result_running));
    record->finish_run(sample_row("r2", "2026-12-16T10:00:03Z", "S", result_passed));
    EXPECT_EQ(record->unwritten(), 2u);
    EXPECT_EQ(record->counts("station-1", "").passed, 2u);
    EXPECT_EQ(listing(*record),
              (std::vector<std::string>{"r2:passed", "left:running", "r1:passed"}));

    ASSERT_EQ(::mount(nullptr, place.c_str(), nullptr, MS_REMOUNT, nullptr), 0)
        << std::strerror(errno);
    EXPECT_TRUE(eventually([&] { return record->unwritten() == 0; }, 10s));
    // The last session's run left running is marked before this session's rows go in.
    EXPECT_EQ(listing(*record),
              (std::vector<std::string>{"r2:passed", "left:interrupted", "r1:passed"}));
    record.reset();
    record = open_record("", data, "station-1", error, heard());
    ASSERT_NE(record, nullptr) << error;
    EXPECT_EQ(listing(*record),
              (std::vector<std::string>{"r2:passed", "left:interrupted", "r1:passed"}));
    record.reset();
}

}  // namespace
