/*
 * Keeps each name's recent failure times and the end of its lock in one map, and prunes that map
 * before every check and every new failure, so a count holds only times less than a minute old.
 */
#include "sign_in_lockout.h"

bool sign_in_lockout::locked(const std::string& name, auth_time now) {
    forget_old(now);
    const auto found = names_.find(name);
    return found != names_.end() && now < found->second.locked_until;
}

void sign_in_lockout::failed(const std::string& name, auth_time now) {
    forget_old(now);
    name_state& state = names_[name];
    state.failures.push_back(now);
    if (state.failures.size() >= static_cast<std::size_t>(lockout_failures)) {
        state.locked_until = now + lockout_time;
        // Once the lock ends, the name needs five new failures to be locked again.
        state.failures.clear();
    }
}

void sign_in_lockout::succeeded(const std::string& name) {
    names_.erase(name);
}

void sign_in_lockout::forget_old(auth_time now) {
    for (auto it = names_.begin(); it != names_.end();) {
        auto& failures = it->second.failures;
        while (!failures.empty() && now - failures.front() >= lockout_window)
            failures.pop_front();
        // A name just locked has no failures left, so without the test of the lock's end the next
        // call would drop the lock.
        if (failures.empty() && now >= it->second.locked_until) {
            it = names_.erase(it);
        } else {
            ++it;
        }
    }
}
