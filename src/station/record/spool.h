// The writes a PostgreSQL record could not send yet, in order, in a local SQLite file: each entry
// holds the whole row, so sending it is the same upsert whatever the server had before. Beside
// them, in a table of their own, the audit entries the server could not take yet, each whole
// (number and hash as the station chained it), so that the chain reaches the server unchanged.
// Not locked by itself: its record calls it under its own mutex.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audit.h"
#include "record.h"
#include "sqlite_db.h"

// The spool's file in the data folder.
inline constexpr std::string_view spool_file_name = "spool.sqlite";

class spool {
public:
    struct entry {
        std::int64_t sequence;
        run_row row;
    };

    // Opens (creating) the file; null with `error` set when it can't.
    static std::unique_ptr<spool> open(const std::filesystem::path& file, std::string& error);

    // Adds a write behind the others, its deliveries with it (one transaction); false, with `error`
    // saying why, when the file refuses it.
    bool append(const run_row& row, std::string& error);
    // The oldest write, if any, with its deliveries.
    std::optional<entry> front();
    // Drops a write once the server has it, without waiting for a lock another process holds on
    // the file: false when the file refuses, and the write is sent again later.
    bool remove(std::int64_t sequence);
    // The file, as the messages name it.
    const std::filesystem::path& file() const { return file_; }
    // Whether a write waits for another process's transaction on the file (see sqlite_db.h).
    void wait_when_busy(bool wait);
    std::size_t size();
    // The last write of each run held here: what the server will have once it is sent.
    std::vector<run_row> latest_rows();
    // The deliveries of `station` to `receivers` held here.
    outbox_waiting waiting_deliveries(const std::string& station,
                                      const std::vector<std::string>& receivers);
    // As the record does on open, for writes of `station` that never reached the server.
    bool mark_interrupted(const std::string& station, std::string& error);

    // The audit entries kept for the server, by station, oldest first.
    struct audit_item {
        std::int64_t sequence;
        audit_entry entry;
    };
    bool append_audit(const audit_entry& entry, std::string& error);
    // The oldest entry of `station` kept here, or with `last` its newest (the chain's head).
    std::optional<audit_item> audit_end(const std::string& station, bool last);
    bool remove_audit(std::int64_t sequence, std::string& error);
    std::size_t audit_size(const std::string& station);

private:
    spool(sqlite_handle db, std::filesystem::path file)
        : db_(std::move(db)), file_(std::move(file)) {}
    sqlite_handle db_;
    std::filesystem::path file_;
};
