// `flashlink_station verify-audit [--data DIR | --db URL] [--station NAME]`: walks the audit
// trail's chains in the record and says whether each entry follows the one before it.
#pragma once
#include <filesystem>
#include <iosfwd>
#include <span>

// `arguments` are those after "verify-audit"; `default_data` is the station's data folder when
// --data is not given. Writes "audit: N entries, chain intact" and returns 0, or writes
// `audit: station "NAME", entry SEQ: WHY` for the first entry that does not follow and returns 1;
// 2 with the mistake on `err` for a wrong command line or a record that can't be read.
int run_verify_audit(std::span<char* const> arguments, const std::filesystem::path& default_data,
                     std::ostream& out, std::ostream& err);
