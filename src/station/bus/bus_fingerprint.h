// A cheap look at the bus: the entries of the hidraw class folder, each with what tells one
// appearance of a node from the next (its link's target, its inode and change time). Two looks
// that compare equal saw the same nodes, so the device listing, a walk over sysfs many times
// dearer, would give the same devices.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

inline const std::filesystem::path hidraw_class_folder{"/sys/class/hidraw"};

struct bus_entry {
    std::string name;    // hidrawN
    std::string target;  // where the entry leads (the kernel's link to the device); empty if none
    ino_t inode = 0;
    std::int64_t changed_ns = 0;  // change time
    bool operator==(const bus_entry&) const = default;
};

// The entries, sorted by name.
using bus_fingerprint = std::vector<bus_entry>;

// The fingerprint of `folder`; none when the folder can't be read (no hidraw driver loaded yet).
// An entry that goes while it is looked at still counts, by its name: the next look tells.
std::optional<bus_fingerprint> take_bus_fingerprint(
    const std::filesystem::path& folder = hidraw_class_folder);
