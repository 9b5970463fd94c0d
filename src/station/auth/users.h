// The people who may sign in, from --users: one line per person, "NAME ROLE HASH", the hash an
// Argon2id string (flashlink_station hash-password makes it). Read at start and again on SIGHUP.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "roles.h"

struct station_user {
    std::string name;
    role given = role::operator_role;
    std::string hash;
};

using user_table = std::map<std::string, station_user>;

// The longest name a person may have: a sign-in that brings a longer one is refused before it is
// checked, so that no request puts more of a name than this into the audit trail.
inline constexpr std::size_t max_user_name_bytes = 255;

// Reads a users file. False with `error` ("PATH: line N ...") for a file that can't be read, a
// line that is not NAME ROLE HASH, a name over max_user_name_bytes, a role that is none of the
// three, a hash that is no Argon2id
// string, a name given twice, or no one at all.
bool read_users_file(const std::string& path, user_table& users, std::string& error);

// The table in force, swapped whole on a reload: a lookup sees the old table or the new one,
// never a mix.
class user_directory {
public:
    // Reads `path`, and keeps it for reload().
    bool load(const std::string& path, std::string& error);
    // Reads the file again; a file that can't be read or has a bad line keeps the table in
    // force, and `error` says why.
    bool reload(std::string& error);
    std::optional<station_user> find(const std::string& name) const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::string path_;
    std::shared_ptr<const user_table> users_ = std::make_shared<user_table>();
};
