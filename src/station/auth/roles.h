// Who may do what: three roles, each allowed what the one below it is, and every action of the API
// with the least role it needs.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

// In order: each role may do everything the roles before it may.
enum class role { operator_role, engineer, admin };

// "operator", "engineer", "admin"; and back (none for another word).
std::string_view role_name(role given);
std::optional<role> role_named(std::string_view name);

// What a request does. Reading the station's state (units, runs, firmware, status, events) is
// `read`.
enum class api_action {
    read,
    program,
    auto_mode,
    sign_out,
    upload_firmware,
    upload_data,
    create_work_order,
    activate_work_order,
    close_work_order,
    read_audit,
};

struct action_rule {
    api_action action;
    std::string_view name;  // as the audit trail writes it
    role least;
};

// Every action with its name and the least role it needs, in the order above.
std::span<const action_rule> action_rules();
std::string_view action_name(api_action action);
role least_role(api_action action);

// None when `given` may do `action`; else the refusal, naming the role it needs ("this needs the
// engineer role").
std::optional<std::string> refusal_for(role given, api_action action);
