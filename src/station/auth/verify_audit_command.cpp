/*
 * Reads the options, opens the audit trail they name, has it verify its chains, and turns the
 * outcome into a line of text and an exit status. Mistakes on the command line are found before
 * the trail is opened and print the usage too, while a trail that can't be opened or read prints
 * its error alone. Both give 2, which keeps them apart from the 1 of a broken chain.
 */
#include "verify_audit_command.h"

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit.h"
#include "command_line_rule.h"

namespace {
constexpr std::string_view command = "flashlink_station verify-audit: ";
constexpr std::string_view usage =
    "usage: flashlink_station verify-audit [--data DIR | --db URL] [--station NAME]\n";

// An option that was not given stays unset, so the check for --data together with --db goes by
// presence, not by the text given.
struct audit_command_options {
    std::optional<std::string> data, db, station;
};

// The command's options, read by the rule every program of the project follows.
constexpr std::array<option_row_of<audit_command_options>, 3> audit_options{{
    {"--data", "DIR", "", [](audit_command_options& o, const char* v) { o.data = v; }},
    {"--db", "URL", "", [](audit_command_options& o, const char* v) { o.db = v; }},
    {"--station", "NAME", "", [](audit_command_options& o, const char* v) { o.station = v; }},
}};

// A text from the command line or the record, as a JSON string: quoted, escaped, valid UTF-8.
std::string json_quoted(const std::string& text) {
    // By default dump() throws on invalid UTF-8; with `replace` a damaged name is still reported,
    // with U+FFFD for the bad bytes. Line breaks are escaped, so the report stays on one line.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

int run_verify_audit(std::span<char* const> arguments, const std::filesystem::path& default_data,
                     std::ostream& out, std::ostream& err) {
    const auto mistake = [&](const std::string& text) {
        err << command << text << "\n" << usage;
        return 2;
    };
    audit_command_options options;
    std::vector<const char*> others;
    if (const std::string wrong = parse_command_line(
            arguments, std::span<const option_row_of<audit_command_options>>(audit_options),
            options, others);
        !wrong.empty())
        return mistake(wrong);
    if (!others.empty())
        return mistake("unexpected argument '" + std::string(others.front()) + "'");
    const auto& [data, db, station] = options;
    if (data && db) return mistake("--data and --db name two records: give one");
    std::string error;
    auto trail =
        open_audit_trail(db.value_or(""), data ? std::filesystem::path(*data) : default_data,
                         station.value_or(""), error);
    audit_verdict verdict;
    // The trail is tested first, so verify() is not called on a null one; either failure is
    // reported from the same `error`. The verdict is read only after this check.
    if (!trail || !trail->verify(station, verdict, error)) {
        err << command << error << "\n";
        return 2;
    }
    // A broken chain is a result of the check, not a failure to run it, so it goes to `out`.
    if (verdict.broken) {
        out << "audit: station " << json_quoted(verdict.broken->station) << ", entry "
            << verdict.broken->seq << ": " << verdict.fault << "\n";
        return 1;
    }
    // With no fault found, a count of 0 still reads "0 entries, chain intact" and gives 0.
    out << "audit: " << verdict.entries << (verdict.entries == 1 ? " entry" : " entries")
        << ", chain intact\n";
    return 0;
}
