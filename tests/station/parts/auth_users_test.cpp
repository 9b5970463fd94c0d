// The users file: good lines and comments read, each kind of bad line refused with its line, and
// a reload that swaps the whole table or, for a bad file, keeps the one in force.
#include <string>
#include <vector>

#include "auth_fixture.h"
#include "users.h"

namespace {

using station_users = auth_files;

// Tabs, a carriage return and a comment after the hash must all leave the fields as they are. An
// Argon2id string holds no '#', so cutting a line there cannot shorten a hash.
TEST_F(station_users, reads_names_roles_and_hashes_skipping_comments_and_blank_lines) {
    // One hash serves all three people: the reader has no password to check it against and looks
    // only at its form.
    const std::string& hash = hash_of("first password");
    const std::string path =
        file("users", "# the bench\n\nana operator " + hash + "  # days\n\tben\tengineer\t" + hash +
                          "\r\ncai admin " + hash + "\n");
    user_table users;
    std::string error;
    ASSERT_TRUE(read_users_file(path, users, error)) << error;
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(users.at("ana").given, role::operator_role);
    EXPECT_EQ(users.at("ben").given, role::engineer);
    EXPECT_EQ(users.at("cai").given, role::admin);
    EXPECT_EQ(users.at("ana").hash, hash);
    EXPECT_EQ(users.at("cai").name, "cai");
}

TEST_F(station_users, refuses_each_bad_line_naming_it) {
    const std::string& hash = hash_of("first password");
    struct bad_case {
        std::string what;
        std::string text;
        std::string error;  // after the path
    };
    const std::vector<bad_case> table{
        {"a bad role", "ana operator " + hash + "\nben boss " + hash + "\n",
         ": line 2: the role must be operator, engineer or admin"},
        {"a role in capitals", "ana Operator " + hash + "\n",
         ": line 1: the role must be operator, engineer or admin"},
        {"a plain password", "ana operator secret\n",
         ": line 1: the hash is no Argon2id string (flashlink_station hash-password makes one)"},
        {"a hash of another kind", "ana operator $argon2i$v=19$m=4096,t=3,p=1$c2FsdA$aGFzaA\n",
         ": line 1: the hash is no Argon2id string (flashlink_station hash-password makes one)"},
        {"a duplicate name", "ana operator " + hash + "\n\nana admin " + hash + "\n",
         ": line 3 names a person line 1 names already"},
        {"a missing hash", "ana operator\n", ": line 1 is not NAME ROLE HASH"},
        {"a word too many", "ana operator " + hash + " extra\n", ": line 1 is not NAME ROLE HASH"},
        {"a name over 255 bytes", std::string(256, 'a') + " operator " + hash + "\n",
         ": line 1: the name is over 255 bytes"},
        {"no one at all", "# nobody yet\n\n", " names no one"},
    };
    for (const bad_case& bad : table) {
        const std::string path = file("users", bad.text);
        user_table users;
        std::string error;
        EXPECT_FALSE(read_users_file(path, users, error)) << bad.what;
        EXPECT_EQ(error, path + bad.error) << bad.what;
        // In the first row ana's line is good and ben's is not: she must not come out alone, or a
        // caller could take half a file for a whole one.
        EXPECT_TRUE(users.empty()) << bad.what;
    }
    user_table users;
    std::string error;
    EXPECT_FALSE(read_users_file((folder_ / "absent").string(), users, error));
    EXPECT_EQ(error, "cannot read the users file " + (folder_ / "absent").string());
}

TEST_F(station_users, a_reload_swaps_the_table_and_a_bad_file_keeps_the_one_in_force) {
    const std::string& hash = hash_of("first password");
    // The last line has no newline at its end and still counts, as the look-up of ben below shows.
    const std::string path = file("users", "ana operator " + hash + "\nben engineer " + hash);
    user_directory directory;
    std::string error;
    ASSERT_TRUE(directory.load(path, error)) << error;
    EXPECT_EQ(directory.find("ben")->given, role::engineer);

    file("users", "ana admin " + hash + "\n");
    // reload takes no path: the directory reads the one given to load again. The new table
    // replaces the old one instead of being merged into it, so ben, missing from the file, is
    // gone.
    ASSERT_TRUE(directory.reload(error)) << error;
    EXPECT_EQ(directory.size(), 1u);
    EXPECT_EQ(directory.find("ana")->given, role::admin);
    EXPECT_FALSE(directory.find("ben").has_value());

    // The first line is good and the second is not, which would show a table changed line by line.
    file("users", "ana admin " + hash + "\ncai root " + hash + "\n");
    EXPECT_FALSE(directory.reload(error));
    EXPECT_EQ(error, path +
                         ": line 2: the role must be operator, engineer or admin; the users read "
                         "before stay");
    // ana is an admin in both files, so her role alone would prove little; the size shows that cai
    // was not added.
    EXPECT_EQ(directory.size(), 1u);
    EXPECT_EQ(directory.find("ana")->given, role::admin);
}

}  // namespace
