// The audit trail: every change made through the station is one entry, kept in the record beside
// the runs, each station's entries one hash chain. An entry's hash covers the previous entry's
// hash and the entry's own canonical form, so an entry edited, removed or inserted in the database
// shows as the first entry whose hash or number does not follow.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// What a caller says of a change; the trail gives it its number, time and hash.
struct audit_event {
    std::string at;       // UTC ISO 8601 as the record's times; "" for now
    std::string user;     // who: a person's name, a token's name, or the name a sign-in gave
    std::string role;     // "operator", "engineer", "admin", or "" for no one signed in
    std::string address;  // the request's peer address
    std::string action;   // what was done, one of the API's action names ("sign_in", ...)
    nlohmann::json detail = nlohmann::json::object();  // what it was done to, an object
};

// One entry as the record holds it. Texts are valid UTF-8 (invalid bytes a request brought are
// replaced by U+FFFD when the entry is made); `detail` is the JSON object's canonical text.
struct audit_entry {
    std::string station;
    std::int64_t seq = 0;  // 1 for a station's first entry, then one more each
    std::string at;
    std::string user;
    std::string role;
    std::string address;
    std::string action;
    std::string detail;
    std::string hash;  // lower-case hex SHA-256
};

// An entry's columns in every table that holds entries, in the order of audit_entry's fields.
inline constexpr std::string_view audit_columns =
    R"(station, seq, at, "user", role, address, action, detail, hash)";

// The hash before a station's first entry.
inline constexpr std::string_view audit_genesis_hash =
    "0000000000000000000000000000000000000000000000000000000000000000";

// Keys of `detail` whose value never goes into the trail: replaced by "withheld" at any depth.
inline constexpr std::string_view audit_withheld_key = "password";

// The entry's canonical form: the JSON array [station, seq, at, user, role, address, action,
// detail], detail as the object itself, written without whitespace, keys in byte order, non-ASCII
// as UTF-8, invalid UTF-8 as U+FFFD. Empty when `detail` is no JSON object.
std::string audit_canonical(const audit_entry& entry);

// SHA-256, lower-case hex, of `previous` (64 hex digits) followed by the canonical form.
std::string audit_hash(std::string_view previous, const audit_entry& entry);

// The entry that follows `previous_seq` and `previous_hash` (0 and the genesis hash for a first
// entry) on `station`'s chain: texts made valid UTF-8, the password withheld, hashed.
audit_entry make_audit_entry(const std::string& station, std::int64_t previous_seq,
                             std::string_view previous_hash, const audit_event& event);

// Walks one station's chain, oldest first: the first entry whose number skips, whose stored form
// is not the canonical one, or whose hash does not follow.
class audit_chain {
public:
    // The fault of this entry ("" when it follows); after a fault the walk is over.
    std::string next(const audit_entry& entry);
    std::size_t entries() const { return entries_; }

private:
    std::int64_t seq_ = 0;
    std::string hash_{audit_genesis_hash};
    std::size_t entries_ = 0;
};

// The result of a walk: entries read, and the first that does not follow, if any.
struct audit_verdict {
    std::size_t entries = 0;
    std::optional<audit_entry> broken;
    std::string fault;  // why `broken` does not follow
};

// Which entries to list, newest first.
struct audit_query {
    std::size_t limit = 50;  // 1 to max_audit_limit
    std::size_t offset = 0;
};
inline constexpr std::size_t max_audit_limit = 1000;

// The entries as the API gives them: a JSON array of objects with the fields above, detail as
// the object itself.
std::string audit_json(const std::vector<audit_entry>& entries);

// One station's trail in a record. Each append is one transaction of its own; a change that must
// be recorded with its entry in the same transaction uses append_audit_sqlite or
// append_audit_postgresql on the record's own open transaction.
class audit_trail {
public:
    virtual ~audit_trail() = default;
    // Appends the event to this station's chain; `written` is the entry made. False, with
    // `error`, when the record refuses it (nothing is written then).
    virtual bool append(const audit_event& event, audit_entry& written, std::string& error) = 0;
    // This station's entries, newest first.
    virtual bool list(const audit_query& query, std::vector<audit_entry>& entries,
                      std::string& error) = 0;
    // Walks `station`'s chain, or every station's (by name, in byte order) for none.
    virtual bool verify(const std::optional<std::string>& station, audit_verdict& verdict,
                        std::string& error) = 0;
    // `entry` was appended to this station's chain in another connection's transaction (a change
    // written with its entry): the chain's head the trail keeps moves to it.
    virtual void appended_elsewhere(const audit_entry& entry) { (void)entry; }
    // Entries kept by the trail itself (in the spool) for the record that refused them, and
    // the send of them, oldest first; false with `error` while they still wait.
    virtual std::size_t kept() { return 0; }
    virtual bool send_kept(std::string& error) {
        (void)error;
        return true;
    }
};

// Opens the trail in the record `url` names ("" for SQLite in `data_dir`/record.sqlite, else a
// "postgresql://..." URL), for `station`. The record's schema must be there already (opening the
// record makes it); null with `error` when the database can't be opened or has no audit table.
std::unique_ptr<audit_trail> open_audit_trail(const std::string& url,
                                              const std::filesystem::path& data_dir,
                                              const std::string& station, std::string& error);

// The running station's trail: as open_audit_trail, and on PostgreSQL the entries its server
// can't take wait in the spool file `data_dir`/spool.sqlite, chained as the station made them.
std::unique_ptr<audit_trail> open_station_audit_trail(const std::string& url,
                                                      const std::filesystem::path& data_dir,
                                                      const std::string& station,
                                                      std::string& error);

// A station's chain, or every station's, read a page at a time in seq order: what the SQLite and
// PostgreSQL trails share. `stations` lists the stations that have entries; `page` gives up to
// `limit` entries of one station after `after_seq`. False with `error` when a read fails.
struct audit_reader {
    std::function<bool(std::vector<std::string>& stations, std::string& error)> stations;
    std::function<bool(const std::string& station, std::int64_t after_seq, std::size_t limit,
                       std::vector<audit_entry>& entries, std::string& error)>
        page;
};
bool verify_audit_chains(const audit_reader& reader, const std::optional<std::string>& station,
                         audit_verdict& verdict, std::string& error);
