// What the access tests share: files in a scratch folder, and password hashes made once per test
// program (each takes a tenth of a second).
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "auth_clock.h"

// The hash of `password`, made on first use and kept.
const std::string& hash_of(const std::string& password);

// A scratch folder removed with the test, and files written in it.
class auth_files : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Writes `text` to `name` in the folder; its path.
    std::string file(const std::string& name, const std::string& text);

    std::filesystem::path folder_;
};

// A clock that stands still until the test moves it.
struct manual_clock {
    auth_time now = std::chrono::steady_clock::now();
    auth_clock function() {
        return [this] { return now; };
    }
};
