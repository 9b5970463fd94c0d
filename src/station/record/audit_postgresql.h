// The audit trail on the PostgreSQL record: an entry appended inside the record's own
// transaction, and the trail read through a connection of its own. Stations sharing the server
// each keep their own chain in the one table.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "audit.h"

typedef struct pg_conn PGconn;

// Appends `event` to `station`'s chain inside the transaction open on `connection` (BEGIN): a
// lock held to the transaction's end, one per station, keeps another connection from appending
// between the read of the last entry and the insert. The caller commits it with its own change,
// or rolls both back. False with `error`, and nothing written, when no transaction is open or a
// statement fails (the transaction is then aborted: roll it back).
bool append_audit_postgresql(PGconn* connection, const std::string& station,
                             const audit_event& event, audit_entry& written, std::string& error);

// The trail on the server at `url`, whose record schema must have the audit table; null with
// `error` when the server can't be reached, the table is not there, or `spool_file` (where the
// running station keeps the entries the server can't take; none for verify-audit) can't be
// opened.
std::unique_ptr<audit_trail> open_postgresql_audit(const std::string& url,
                                                   const std::string& station, std::string& error,
                                                   const std::filesystem::path& spool_file = {});
