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
}  // namespace

int run_verify_audit(std::span<char* const> arguments, const std::filesystem::path& default_data,
                     std::ostream& out, std::ostream& err) {
    std::optional<std::string> data, db, station;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string name = arguments[i];
        std::optional<std::string>* target = name == "--data"      ? &data
                                             : name == "--db"      ? &db
                                             : name == "--station" ? &station
                                                                   : nullptr;
        if (target == nullptr || i + 1 == arguments.size() || target->has_value()) {
            err << command
                << (target == nullptr
                        ? "unknown argument " +
                              nlohmann::json(name).dump(-1, ' ', false,
                                                        nlohmann::json::error_handler_t::replace)
                    : target->has_value() ? name + " is given twice"
                                          : name + " needs a value")
                << "\n"
                << usage;
            return 2;
        }
        *target = arguments[++i];
    }
    if (data && db) {
        err << command << "--data and --db name two records: give one\n" << usage;
        return 2;
    }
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
        out << "audit: station "
            << nlohmann::json(verdict.broken->station)
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
            << ", entry " << verdict.broken->seq << ": " << verdict.fault << "\n";
        return 1;
    }
    out << "audit: " << verdict.entries << (verdict.entries == 1 ? " entry" : " entries")
        << ", chain intact\n";
    return 0;
}
