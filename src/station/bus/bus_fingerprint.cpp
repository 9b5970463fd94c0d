/*
 * Lists a folder, notes what identifies each entry, and sorts the result so that two looks can be
 * compared with ==. Only a folder that can't be opened gives none; an entry whose details can't be
 * read keeps their defaults.
 */
#include "bus_fingerprint.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>

namespace {
struct folder_close {
    void operator()(DIR* folder) const { ::closedir(folder); }
};
}  // namespace

// Plain opendir, lstat and readlink: the calls the simulated bus redirects into its testbed.
std::optional<bus_fingerprint> take_bus_fingerprint(const std::filesystem::path& folder) {
    const std::unique_ptr<DIR, folder_close> listing{::opendir(folder.c_str())};
    if (!listing) return std::nullopt;
    bus_fingerprint entries;
    while (const dirent* found = ::readdir(listing.get())) {
        const std::string name = found->d_name;
        if (name == "." || name == "..") continue;
        bus_entry entry;
        entry.name = name;
        const std::string path = (folder / name).string();
        struct stat info {};
        // lstat describes the link itself; stat would follow it and give the inode and time of
        // what it leads to.
        if (::lstat(path.c_str(), &info) == 0) {
            entry.inode = info.st_ino;
            entry.changed_ns =
                std::int64_t{info.st_ctim.tv_sec} * 1'000'000'000 + info.st_ctim.tv_nsec;
            if (S_ISLNK(info.st_mode)) {
                std::array<char, 4096> target{};
                const ssize_t size = ::readlink(path.c_str(), target.data(), target.size());
                // readlink adds no terminating zero, so the text is taken by the length it
                // returns; on failure that is -1 and the target stays empty.
                if (size > 0) entry.target.assign(target.data(), static_cast<std::size_t>(size));
            }
        }
        entries.push_back(std::move(entry));
    }
    // readdir promises no order, so unsorted looks at the same nodes could compare unequal and
    // cause a needless listing.
    std::sort(entries.begin(), entries.end(),
              [](const bus_entry& a, const bus_entry& b) { return a.name < b.name; });
    return entries;
}
