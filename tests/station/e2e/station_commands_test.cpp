// The program's commands besides running: hash-password and verify-audit, as a person runs them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "audit.h"
#include "child_process.h"
#include "password.h"
#include "record.h"
#include "scratch_files.h"

namespace {

using namespace std::chrono_literals;

struct command_run {
    // An empty status compares unequal to any number, so a run without an exit status fails the
    // checks on it.
    std::optional<int> status;
    std::string out;
    std::string err;
};

command_run run_station(const std::vector<std::string>& arguments, const std::string& input) {
    std::vector<std::string> argv{STATION_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    child_process child = start_process(argv, {}, child_errors::captured);
    EXPECT_GT(child.pid, 0);
    send_text(child, input);
    // Closing the input gives the command an end of file, so one that reads on can't wait forever
    // for more.
    close_stdin(child);
    command_run run;
    run.status = wait_exit(child, 60s);
    // Copied after the wait, when the child's output has been gathered to its end.
    run.out = child.output;
    run.err = child.errors;
    return run;
}

TEST(station_commands, hash_password_prints_a_hash_of_the_line_read) {
    const command_run made = run_station({"hash-password"}, "a long pass phrase\n");
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    ASSERT_TRUE(made.out.ends_with("\n"));
    // Both newlines are left out: the one printed after the hash, and the one that ended the line
    // read, which is no part of the password.
    EXPECT_TRUE(password_matches(made.out.substr(0, made.out.size() - 1), "a long pass phrase"));

    // A lone newline is an empty password. It gives status 2 and prints nothing on the standard
    // output that could be taken for a hash.
    const command_run empty = run_station({"hash-password"}, "\n");
    EXPECT_EQ(empty.status, 2);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "flashlink_station hash-password: the password is empty\n");
}

TEST(station_commands, verify_audit_reads_the_record_of_the_data_folder) {
    const std::filesystem::path data = make_scratch_folder("flashlink-commands-");
    ASSERT_FALSE(data.empty());
    {
        std::string error;
        auto record = open_record("", data, "bench-1", error, [](const std::string&) {});
        ASSERT_NE(record, nullptr) << error;
        auto trail = open_audit_trail("", data, "bench-1", error);
        ASSERT_NE(trail, nullptr) << error;
        for (const char* action : {"sign_in", "upload_firmware", "auto_mode"}) {
            audit_entry written;
            ASSERT_TRUE(trail->append({"", "ana", "engineer", "::1", action, {}}, written, error))
                << error;
        }
    }
    const command_run intact = run_station({"verify-audit", "--data", data.string()}, "");
    EXPECT_EQ(intact.status, 0) << intact.err;
    EXPECT_EQ(intact.out, "audit: 3 entries, chain intact\n");

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data / "record.sqlite").c_str(), &db), SQLITE_OK);
    // Changes the role of entry 2 from engineer to admin and leaves its stored hash alone. The
    // hash no longer fits the entry, so the command names entry 2, while entry 1 still holds.
    EXPECT_EQ(sqlite3_exec(db, "UPDATE audit SET role = 'admin' WHERE seq = 2", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    const command_run broken = run_station({"verify-audit", "--data", data.string()}, "");
    // A broken chain is a finding, not a failure to run: status 1, with the report on the standard
    // output and nothing on the error output.
    EXPECT_EQ(broken.status, 1) << broken.err;
    EXPECT_EQ(broken.out, "audit: station \"bench-1\", entry 2: its hash does not follow\n");
    EXPECT_EQ(broken.err, "");
    // With an error code given, a folder that can't be removed doesn't throw and doesn't fail the
    // test.
    std::error_code ignored;
    std::filesystem::remove_all(data, ignored);
}

}  // namespace
