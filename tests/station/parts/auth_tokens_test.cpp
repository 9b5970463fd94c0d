// The token file: today's lines (a hash alone) read as admin tokens, lines that name a role and a
// name, bad lines refused with their line; and a request's token found by its hash.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "access.h"
#include "auth_fixture.h"
#include "tokens.h"

namespace {

using station_tokens = auth_files;

// The file holds a token's hash while a request carries the token itself, so the tests write
// hash_hex("one") to the file and send "Bearer one".
std::string hash_hex(const std::string& token) {
    return hex_of(sha256_of(token));
}

// The three lines cover each form: a hash alone, a hash with a role, and a hash with a role and a
// name. They also mix in indentation, tabs, a trailing comment and a carriage return, none of
// which may end up in a name.
TEST_F(station_tokens, reads_lines_with_and_without_a_role_and_a_name) {
    const std::string path = file("tokens", "# machines\n" + hash_hex("one") + "\n  " +
                                                hash_hex("two") + " operator  # the line's PLC\n" +
                                                hash_hex("three") + "\tengineer\tmes-bridge\r\n\n");
    std::vector<machine_token> tokens;
    std::string error;
    ASSERT_TRUE(read_machine_tokens(path, tokens, error)) << error;
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[0].given, role::admin);
    // A token without a name gets one from the first eight digits of its hash, so it can be told
    // from others without showing the token.
    EXPECT_EQ(tokens[0].name, "token:" + hash_hex("one").substr(0, 8));
    EXPECT_EQ(tokens[1].given, role::operator_role);
    EXPECT_EQ(tokens[1].name, "token:" + hash_hex("two").substr(0, 8));
    EXPECT_EQ(tokens[2].given, role::engineer);
    EXPECT_EQ(tokens[2].name, "mes-bridge");

    struct request_case {
        std::string authorization;
        std::string name;  // "" for refused
    };
    // The scheme's name is taken in any case, but exactly one space may follow it: with two, the
    // request is refused. A token without its scheme is refused as well.
    const std::vector<request_case> table{
        {"Bearer one", tokens[0].name},
        {"bearer two", tokens[1].name},
        {"BEARER three", "mes-bridge"},
        {"Bearer four", ""},
        {"Bearer  one", ""},
        {"Basic one", ""},
        {"Bearer ", ""},
        {"", ""},
        {"one", ""},
    };
    for (const request_case& request : table) {
        // "" can stand for a refusal here because each token read above has a name, given or made
        // from its hash.
        const auto found = token_for(tokens, request.authorization);
        EXPECT_EQ(found ? found->name : "", request.name) << request.authorization;
    }
    EXPECT_EQ(token_for(tokens, "Bearer three")->given, role::engineer);
}

TEST_F(station_tokens, todays_files_read_as_before_with_upper_case_hashes) {
    // Upper and lower case digits must come to the same hash, otherwise the first and third lines
    // below would count as two tokens and the list would hold three.
    std::string upper = hash_hex("one");
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A hash given twice, as a file of hashes alone may have it, is one token.
    const std::string path =
        file("tokens", upper + "\n" + hash_hex("two") + "# the bench\n" + hash_hex("one") + "\n");
    std::vector<machine_token> tokens;
    std::string error;
    ASSERT_TRUE(read_machine_tokens(path, tokens, error)) << error;
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].given, role::admin);
    EXPECT_EQ(tokens[1].given, role::admin);
    EXPECT_TRUE(token_for(tokens, "Bearer one").has_value());
    EXPECT_TRUE(token_for(tokens, "Bearer two").has_value());
}

TEST_F(station_tokens, reads_every_file_of_hashes_alone_as_the_reader_before_roles) {
    const std::string one = hash_hex("one");
    // The last three texts are near misses: a stray letter, 62 digits and 66 digits. The latter
    // two are still whole pairs of digits, so only the exact length of 64 tells them from a hash.
    const std::vector<std::string> files{
        one + "\n",
        "# the bench\n\n  " + one + "  \r\n" + hash_hex("two") + "# the line\n",
        one + "\n" + one + "\n",
        one,
        "\n\n# none yet\n",
        one + "x\n",
        one.substr(2) + "\n",
        "ab" + one + "\n",
    };
    for (const std::string& text : files) {
        const std::string path = file("tokens", text);
        access_rules before;
        std::string before_error;
        // The expected result is not written out here: read_token_file gives it, and the new
        // reader has to match its verdict and its error text for the same file.
        const bool before_read = read_token_file(path, before, before_error);
        std::vector<machine_token> tokens;
        std::string error;
        EXPECT_EQ(read_machine_tokens(path, tokens, error), before_read) << text;
        EXPECT_EQ(error, before_error) << text;
        if (!before_read) continue;
        // The same tokens, each once, all of them admins.
        for (const auto& hash : before.token_hashes) {
            EXPECT_NE(std::find_if(tokens.begin(), tokens.end(),
                                   [&](const machine_token& token) {
                                       return token.hash == hash && token.given == role::admin;
                                   }),
                      tokens.end())
                << text;
        }
        // "three" is in none of the files, so both sides must refuse it; "two" is in the second
        // file alone.
        for (const std::string token : {"one", "two", "three"}) {
            EXPECT_EQ(token_for(tokens, "Bearer " + token).has_value(),
                      token_accepted(before, "Bearer " + token))
                << text << " " << token;
        }
    }
}

TEST_F(station_tokens, refuses_each_bad_line_naming_it) {
    const std::string one = hash_hex("one");
    struct bad_case {
        std::string what;
        std::string text;
        std::string error;  // after the path
    };
    const std::vector<bad_case> table{
        {"a short hash", one.substr(1) + "\n",
         ": line 1 is no SHA-256 hash (64 hexadecimal digits)"},
        {"a hash with a non-hex digit", "g" + one.substr(1) + "\n",
         ": line 1 is no SHA-256 hash (64 hexadecimal digits)"},
        {"the role first", "admin " + one + "\n",
         ": line 1 is no SHA-256 hash (64 hexadecimal digits)"},
        {"a bad role", "\n" + one + " superuser\n",
         ": line 2: the role must be operator, engineer or admin"},
        {"a word too many", one + " admin plc extra\n",
         ": line 1 is not HASH, HASH ROLE or HASH ROLE NAME"},
        {"a hash again with another role",
         one + " operator\n" + hash_hex("two") + "\n" + one + " admin\n",
         ": line 3 gives the hash of line 1 another role or name"},
        {"a hash again with another name", one + " operator plc\n" + one + " operator mes\n",
         ": line 2 gives the hash of line 1 another role or name"},
        {"no hash at all", "# none yet\n", " holds no token hash"},
    };
    for (const bad_case& bad : table) {
        const std::string path = file("tokens", bad.text);
        std::vector<machine_token> tokens;
        std::string error;
        EXPECT_FALSE(read_machine_tokens(path, tokens, error)) << bad.what;
        EXPECT_EQ(error, path + bad.error) << bad.what;
        EXPECT_TRUE(tokens.empty()) << bad.what;
    }
    std::vector<machine_token> tokens;
    std::string error;
    // A file that cannot be read has no line to name, so this message is worded differently and
    // ends with the path.
    EXPECT_FALSE(read_machine_tokens((folder_ / "absent").string(), tokens, error));
    EXPECT_EQ(error, "cannot read the token file " + (folder_ / "absent").string());
}

}  // namespace
