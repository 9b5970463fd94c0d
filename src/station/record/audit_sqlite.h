// The audit trail in the SQLite record: an entry appended inside the record's own transaction,
// and the trail of a record file opened on its own (for the API's listing and verify-audit).
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "audit.h"

struct sqlite3;
struct sqlite3_stmt;

// INSERT of one entry into `table`, its values the parameters ?1 .. ?9.
std::string insert_audit_sql(std::string_view table);
// Binds the entry to ?1 .. ?9 of insert_audit_sql's statement.
void bind_audit_entry(sqlite3_stmt* statement, const audit_entry& entry);
// The entry of a row whose audit_columns start at column `first`.
audit_entry read_audit_entry(sqlite3_stmt* statement, int first);

// Appends `event` to `station`'s chain inside the write transaction open on `db` (BEGIN
// IMMEDIATE, so that no other connection appends between the read of the last entry and the
// insert): the caller commits it with its own change, or rolls both back. False with `error`, and
// nothing written, when no transaction is open or a statement fails.
bool append_audit_sqlite(sqlite3* db, const std::string& station, const audit_event& event,
                         audit_entry& written, std::string& error);

// The trail of the record file `file`, which must exist with the audit table; null with `error`.
std::unique_ptr<audit_trail> open_sqlite_audit(const std::filesystem::path& file,
                                               const std::string& station, std::string& error);
