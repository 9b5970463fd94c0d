// hash-password: the hash it prints verifies the password it read, without the line's newline,
// and a missing or empty line is refused.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "password.h"

namespace {

struct command_result {
    int status = 0;
    std::string out;
    std::string err;
};

// Runs the command on string streams in place of the standard ones, so a test can check the status
// and both outputs without starting a process.
command_result hash_command(const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out, err;
    command_result result;
    result.status = run_hash_password(in, out, err);
    result.out = out.str();
    result.err = err.str();
    return result;
}

TEST(station_password, the_printed_hash_verifies_the_line_without_its_newline) {
    struct round_trip {
        std::string input;
        std::string password;
    };
    const std::vector<round_trip> table{
        {"correct horse battery\n", "correct horse battery"},
        {"no newline at the end", "no newline at the end"},
        {" spaces kept \n", " spaces kept "},
        {"first line\nsecond line\n", "first line"},
        {"caf\xc3\xa9\n", "caf\xc3\xa9"},
    };
    for (const round_trip& trip : table) {
        const command_result result = hash_command(trip.input);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        // This must stop the test on failure: with empty output, the size() - 1 below would wrap
        // around.
        ASSERT_TRUE(result.out.ends_with("\n")) << result.out;
        const std::string hash = result.out.substr(0, result.out.size() - 1);
        EXPECT_TRUE(hash.starts_with("$argon2id$")) << hash;
        EXPECT_TRUE(is_password_hash(hash));
        EXPECT_TRUE(password_matches(hash, trip.password)) << trip.password;
        // The newline must have been dropped before hashing, not hashed along with the password.
        EXPECT_FALSE(password_matches(hash, trip.password + "\n")) << trip.password;
        // Without its first character the password must fail. For " spaces kept " that character
        // is the leading space, which shows that it counts. Every password in the table has at
        // least one character, as substr(1) needs.
        EXPECT_FALSE(password_matches(hash, trip.password.substr(1))) << trip.password;
    }
}

TEST(station_password, two_hashes_of_one_password_differ_by_their_salt) {
    const std::string one = hash_password("same");
    const std::string other = hash_password("same");
    // Both hashes still verify below because an Argon2 hash string carries its own salt.
    EXPECT_NE(one, other);
    EXPECT_TRUE(password_matches(one, "same"));
    EXPECT_TRUE(password_matches(other, "same"));
}

TEST(station_password, an_empty_line_or_no_line_is_refused) {
    // The first line is the password even when it is empty: the command does not go on to take
    // "second".
    const command_result empty = hash_command("\nsecond\n");
    EXPECT_EQ(empty.status, 2);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "flashlink_station hash-password: the password is empty\n");
    // Input that ends before any line gives the same status as an empty line, but its own message.
    const command_result none = hash_command("");
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err,
              "flashlink_station hash-password: no password on standard input (one line)\n");
}

TEST(station_password, a_damaged_hash_matches_nothing) {
    const std::string hash = hash_password("secret");
    std::string damaged = hash;
    // The replacement differs from whatever stood there: an A becomes B, anything else becomes A.
    // The length stays the same.
    damaged.back() = damaged.back() == 'A' ? 'B' : 'A';
    EXPECT_FALSE(password_matches(damaged, "secret"));
    EXPECT_FALSE(password_matches("", "secret"));
    // The stored text equals the password here, so this would pass if the two were ever compared
    // as plain text.
    EXPECT_FALSE(password_matches("secret", "secret"));
}

}  // namespace
