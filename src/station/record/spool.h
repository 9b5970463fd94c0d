// The writes a PostgreSQL record could not send yet, in order, in a local SQLite file: each entry
// holds the whole row, so sending it is the same upsert whatever the server had before.
// Not locked by itself: its record calls it under its own mutex.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "record.h"
#include "sqlite_db.h"

class spool {
public:
    struct entry {
        std::int64_t sequence;
        run_row row;
    };

    // Opens (creating) the file; null with `error` set when it can't.
    static std::unique_ptr<spool> open(const std::filesystem::path& file, std::string& error);

    // Adds a write behind the others (one transaction); false when the file refuses it.
    bool append(const run_row& row);
    // The oldest write, if any.
    std::optional<entry> front();
    // Drops a write once the server has it.
    void remove(std::int64_t sequence);
    std::size_t size();
    // The last write of each run held here: what the server will have once it is sent.
    std::vector<run_row> latest_rows();
    // As the record does on open, for writes of `station` that never reached the server.
    bool mark_interrupted(const std::string& station, std::string& error);

private:
    explicit spool(sqlite_handle db) : db_(std::move(db)) {}
    sqlite_handle db_;
};
