/*
 * Matches the first argument against the known commands and passes the standard streams on to the
 * one it names; any other first argument gives none, so the caller goes on as the station.
 */
#include "station_commands.h"

#include <iostream>
#include <span>
#include <string_view>

#include "password.h"
#include "verify_audit_command.h"

std::optional<int> run_station_command(int argc, char** argv,
                                       const std::filesystem::path& default_data) {
    if (argc < 2) return std::nullopt;
    const std::string_view name = argv[1];
    // The argc check above keeps argc - 2 from going negative, which the cast would turn into a
    // huge length.
    const std::span<char* const> rest(argv + 2, static_cast<std::size_t>(argc - 2));
    if (name == "hash-password") {
        if (!rest.empty()) {
            std::cerr << "flashlink_station hash-password: takes no arguments (the password "
                         "comes on standard input)\n";
            return 2;
        }
        return run_hash_password(std::cin, std::cout, std::cerr);
    }
    if (name == "verify-audit") return run_verify_audit(rest, default_data, std::cout, std::cerr);
    return std::nullopt;
}
