/*
 * One comparison tells the two programs apart: whatever is not flashlink gets the legacy name and
 * path.
 */
#include "deliverables.h"

std::string_view deliverable_name(deliverable which) {
    return which == deliverable::flashlink ? "flashlink" : "flashlink_legacy";
}

std::string program_path(deliverable which) {
    return which == deliverable::flashlink ? FLASHLINK_PATH : FLASHLINK_LEGACY_PATH;
}
