// Small checks the station's test programs share.
#pragma once
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

// Polls `condition` every 50 ms until it holds or `timeout` passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// "id:result" of every row a SQLite record holds, by id, read through `db`.
std::string stored_rows(sqlite3* db);
