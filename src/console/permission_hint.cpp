// The hint after a failed open: on Linux a hidraw node is root's unless a udev rule hands it to
// the logged-in user, and "unable to open device" alone does not say so.
#include "permission_hint.h"

#include <cerrno>

#include "base.h"

#ifndef _WIN32
#include <unistd.h>

#include <array>
#endif

bool is_permission_error(int error_number) {
    return error_number == EACCES || error_number == EPERM;
}

std::string permission_hint_text(const char* device_path, const char* installed_rule) {
    std::string text = "flashlink: no permission to open ";
    text += device_path;
    if (installed_rule != nullptr) {
        // Installed but not applied yet: udev applies a new rule only to nodes it sees again.
        text += "; the udev rule ";
        text += installed_rule;
        text +=
            " is installed: run 'sudo udevadm control --reload && sudo udevadm trigger' "
            "and replug the device (access goes to the user at the machine's own seat)\n";
    } else {
        text += "; install the udev rule ";
        text += udev_rule_name;
        text += " (packaging/ in the source tree): sudo cp packaging/";
        text += udev_rule_name;
        text += " /etc/udev/rules.d/ && sudo udevadm control --reload && sudo udevadm trigger\n";
    }
    return text;
}

namespace {
std::string last_search_failure;  // discovery runs on the main thread only
}  // namespace

void say_search_failure(const std::string& text) {
    if (text == last_search_failure) return;
    last_search_failure = text;
    print_diagnostic(text);
}

void forget_search_failure() {
    last_search_failure.clear();
}

bool print_hint_once(const std::string& text, bool& shown) {
    if (shown) return false;
    shown = true;
    print_note(text);
    return true;
}

#ifdef _WIN32

bool hint_for_node(const char* /*device_path*/, bool& /*shown*/) {
    return false;
}

#else

namespace {
// The folders udev reads rules from, in its own order of precedence.
constexpr std::array udev_rule_dirs = {"/etc/udev/rules.d/", "/run/udev/rules.d/",
                                       "/usr/lib/udev/rules.d/", "/lib/udev/rules.d/"};

std::string find_installed_rule() {
    for (const char* dir : udev_rule_dirs) {
        std::string path = std::string(dir) + udev_rule_name;
        if (access(path.c_str(), F_OK) == 0) return path;
    }
    return {};
}
}  // namespace

bool hint_for_node(const char* device_path, bool& shown) {
    if (shown || device_path == nullptr) return false;
    // hid_open keeps the reason to itself; asking the node again tells permission apart from
    // a device that went away or is held elsewhere.
    if (access(device_path, R_OK | W_OK) == 0 || !is_permission_error(errno)) return false;
    const std::string rule = find_installed_rule();
    return print_hint_once(permission_hint_text(device_path, rule.empty() ? nullptr : rule.c_str()),
                           shown);
}

#endif

void hint_open_permission(const char* device_path) {
    static bool shown = false;  // discovery runs on the main thread only
    hint_for_node(device_path, shown);
}
