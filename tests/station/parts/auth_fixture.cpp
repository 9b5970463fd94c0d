/*
 * Password hashes are kept for the whole program, while files belong to one test: file() needs the
 * folder that SetUp makes and TearDown removes.
 */
#include "auth_fixture.h"

#include <map>

#include "password.h"
#include "scratch_files.h"

const std::string& hash_of(const std::string& password) {
    // Nothing is erased and a map leaves its entries in place, so references already returned stay
    // valid as others are added.
    static std::map<std::string, std::string> made;
    auto found = made.find(password);
    if (found == made.end()) found = made.emplace(password, hash_password(password)).first;
    return found->second;
}

void auth_files::SetUp() {
    folder_ = make_scratch_folder("flashlink-auth-");
    ASSERT_FALSE(folder_.empty());
}

void auth_files::TearDown() {
    // With an error_code, a failed removal does not throw.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string auth_files::file(const std::string& name, const std::string& text) {
    const std::filesystem::path path = folder_ / name;
    EXPECT_TRUE(write_file(path, std::string_view(text)));
    return path.string();
}
