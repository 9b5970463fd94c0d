// What to tell the user when a matching device cannot be opened (permission_hint.cpp).
#pragma once
#include <string>

// What to tell the user when a matching device is listed but can't be opened.
// The hint goes to standard error: standard output is the front ends' interface.

// The udev rule that gives the logged-in user access to the device's hidraw node.
inline constexpr const char* udev_rule_name = "70-brantix-flashlink.rules";

// Called after "unable to open device\n" with the device's enumeration path. On Linux, when the
// node can't be opened for lack of permission, prints a one-line hint on standard error, once per
// run. Does nothing on Windows.
void hint_open_permission(const char* device_path);

// The check behind hint_open_permission: when `device_path` can't be read and written for lack
// of permission, writes the hint on standard error unless `shown` is set. True when written now.
// Always false on Windows, where access is not a matter of file permissions.
bool hint_for_node(const char* device_path, bool& shown);

// True when `error_number` (errno of a failed access check) means the user lacks permission.
bool is_permission_error(int error_number);

// The hint for `device_path`. `installed_rule` is the path of the rule where udev reads it, or
// nullptr when it is not installed there.
std::string permission_hint_text(const char* device_path, const char* installed_rule);

// A search that fails the same way on every pass says so once: prints `text` as a diagnostic
// unless it is the last one said this way. forget_search_failure (a device was accepted) makes
// the next failure speak again. Discovery's thread only.
void say_search_failure(const std::string& text);
void forget_search_failure();

// Writes `text` on standard error unless `shown` is set, then sets `shown`. True when written now.
bool print_hint_once(const std::string& text, bool& shown);
