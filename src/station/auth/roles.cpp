/*
 * Answers role questions from two constant tables indexed by the enum values themselves, so both
 * must stay in their enum's order. refusal_for combines them: it looks up the least role for the
 * action, compares ranks and names that role in the refusal.
 */
#include "roles.h"

#include <array>

namespace {

// In the enum's order: role_name and role_named both convert between index and role.
constexpr std::array<std::string_view, 3> role_names{"operator", "engineer", "admin"};

// Operators run production (programming, automatic mode); engineers also change what is
// produced (firmware, data files, work orders); admins also read the audit trail.
constexpr std::array<action_rule, 10> rules{{
    {api_action::read, "read", role::operator_role},
    {api_action::program, "program", role::operator_role},
    {api_action::auto_mode, "auto_mode", role::operator_role},
    {api_action::sign_out, "sign_out", role::operator_role},
    {api_action::upload_firmware, "upload_firmware", role::engineer},
    {api_action::upload_data, "upload_data", role::engineer},
    {api_action::create_work_order, "create_work_order", role::engineer},
    {api_action::activate_work_order, "activate_work_order", role::engineer},
    {api_action::close_work_order, "close_work_order", role::engineer},
    {api_action::read_audit, "read_audit", role::admin},
}};

// The table is in the enum's order, so an action is its own index.
constexpr bool in_order() {
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (static_cast<std::size_t>(rules[i].action) != i) return false;
    }
    return true;
}
// Without this, an action inserted in the middle of the enum alone would silently shift
// action_name and least_role to another action's row.
static_assert(in_order(), "action_rules must list the actions in the enum's order");

}  // namespace

std::string_view role_name(role given) {
    return role_names[static_cast<std::size_t>(given)];
}

// Exact match only: "Admin" gives none, while "admin" is index 2 and so role::admin.
std::optional<role> role_named(std::string_view name) {
    for (std::size_t i = 0; i < role_names.size(); ++i) {
        if (role_names[i] == name) return static_cast<role>(i);
    }
    return std::nullopt;
}

std::span<const action_rule> action_rules() {
    return rules;
}

std::string_view action_name(api_action action) {
    return rules[static_cast<std::size_t>(action)].name;
}

role least_role(api_action action) {
    return rules[static_cast<std::size_t>(action)].least;
}

std::optional<std::string> refusal_for(role given, api_action action) {
    const role least = least_role(action);
    // Compares enum values: engineer (1) may do what needs operator_role (0), but not read_audit,
    // which needs admin (2).
    if (given >= least) return std::nullopt;
    return "this needs the " + std::string(role_name(least)) + " role";
}
