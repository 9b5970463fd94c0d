#include "verify_audit_command.h"

#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "audit.h"

namespace {
constexpr std::string_view command = "flashlink_station verify-audit: ";
constexpr std::string_view usage =
    "usage: flashlink_station verify-audit [--data DIR | --db URL] [--station NAME]\n";

// A text from the command line or the record, as a JSON string: quoted, escaped, valid UTF-8.
std::string quoted(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

int run_verify_audit(std::span<char* const> arguments, const std::filesystem::path& default_data,
                     std::ostream& out, std::ostream& err) {
    std::optional<std::string> data, db, station;
    const auto mistake = [&](const std::string& text) {
        err << command << text << "\n" << usage;
        return 2;
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string name = arguments[i];
        std::optional<std::string>* target = name == "--data"      ? &data
                                             : name == "--db"      ? &db
                                             : name == "--station" ? &station
                                                                   : nullptr;
        if (target == nullptr) return mistake("unknown argument " + quoted(name));
        if (target->has_value()) return mistake(name + " is given twice");
        if (i + 1 == arguments.size()) return mistake(name + " needs a value");
        *target = arguments[++i];
    }
    if (data && db) return mistake("--data and --db name two records: give one");
    std::string error;
    auto trail =
        open_audit_trail(db.value_or(""), data ? std::filesystem::path(*data) : default_data,
                         station.value_or(""), error);
    audit_verdict verdict;
    if (!trail || !trail->verify(station, verdict, error)) {
        err << command << error << "\n";
        return 2;
    }
    if (verdict.broken) {
        out << "audit: station " << quoted(verdict.broken->station) << ", entry "
            << verdict.broken->seq << ": " << verdict.fault << "\n";
        return 1;
    }
    out << "audit: " << verdict.entries << (verdict.entries == 1 ? " entry" : " entries")
        << ", chain intact\n";
    return 0;
}
