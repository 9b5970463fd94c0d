// The roles: each may do what the one below it may, and a refusal names the least role the
// action needs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "roles.h"

namespace {

// The telling rows sit on both sides of a boundary: upload_firmware is refused to the operator and
// allowed to the engineer, read_audit is refused to the engineer and allowed to the admin.
// Refusals are compared as whole text, so rewording one means changing the table too.
TEST(station_roles, each_action_is_allowed_from_its_least_role_up) {
    struct decision {
        api_action action;
        role given;
        std::string refusal;  // "" for allowed
    };
    const std::vector<decision> table{
        {api_action::read, role::operator_role, ""},
        {api_action::program, role::operator_role, ""},
        {api_action::auto_mode, role::operator_role, ""},
        {api_action::sign_out, role::operator_role, ""},
        {api_action::upload_firmware, role::operator_role, "this needs the engineer role"},
        {api_action::upload_firmware, role::engineer, ""},
        {api_action::upload_data, role::operator_role, "this needs the engineer role"},
        {api_action::upload_data, role::engineer, ""},
        {api_action::create_work_order, role::operator_role, "this needs the engineer role"},
        {api_action::activate_work_order, role::operator_role, "this needs the engineer role"},
        {api_action::close_work_order, role::operator_role, "this needs the engineer role"},
        {api_action::close_work_order, role::engineer, ""},
        {api_action::close_work_order, role::admin, ""},
        {api_action::read_audit, role::operator_role, "this needs the admin role"},
        {api_action::read_audit, role::engineer, "this needs the admin role"},
        {api_action::read_audit, role::admin, ""},
        {api_action::program, role::admin, ""},
    };
    for (const decision& d : table) {
        // The result is empty for an allowed action; value_or turns that into "", so one
        // comparison serves both outcomes.
        const auto refusal = refusal_for(d.given, d.action);
        EXPECT_EQ(refusal.value_or(""), d.refusal)
            << action_name(d.action) << " as " << role_name(d.given);
    }
}

TEST(station_roles, names_read_back_and_every_action_has_a_rule) {
    for (role given : {role::operator_role, role::engineer, role::admin})
        EXPECT_EQ(role_named(role_name(given)), given);
    EXPECT_EQ(role_name(role::operator_role), "operator");
    // Role names are matched with their case: "Operator" is no role at all, not the operator.
    EXPECT_FALSE(role_named("Operator").has_value());
    EXPECT_FALSE(role_named("").has_value());
    // This takes read_audit as the last action and the values as running from 0 without a gap. An
    // action added after it, with its rule, makes the sizes differ until this line names the new
    // last one.
    EXPECT_EQ(action_rules().size(), static_cast<std::size_t>(api_action::read_audit) + 1);
    // An admin may do everything; an operator may not read the trail.
    for (const action_rule& rule : action_rules()) {
        EXPECT_FALSE(refusal_for(role::admin, rule.action).has_value()) << rule.name;
        // least_role must agree with the rule's own entry, or callers would see two answers for
        // one action.
        EXPECT_EQ(least_role(rule.action), rule.least);
    }
}

}  // namespace
