/*
 * Parses the users file into a table keyed by name and keeps the table in force behind a shared
 * pointer. Loading and reloading both parse into a new table without holding the lock and take it
 * only to swap the pointer, so lookups don't wait for the file. reload() reads the path that the
 * last successful load() stored, so load() has to come first.
 */
#include "users.h"

#include "file_lines.h"
#include "password.h"

bool read_users_file(const std::string& path, user_table& users, std::string& error) {
    user_table read;
    std::map<std::string, std::size_t> lines;
    const bool ok = read_config_lines(
        path, "users file", error, [&](const std::vector<std::string>& words, std::size_t number) {
            const std::string at = path + ": line " + std::to_string(number);
            if (words.size() != 3) {
                error = at + " is not NAME ROLE HASH";
                return false;
            }
            // The limit counts bytes, not letters: a name with letters outside ASCII reaches it
            // sooner.
            if (words[0].size() > max_user_name_bytes) {
                error = at + ": the name is over " + std::to_string(max_user_name_bytes) + " bytes";
                return false;
            }
            const auto given = role_named(words[1]);
            if (!given) {
                error = at + ": the role must be operator, engineer or admin";
                return false;
            }
            if (!is_password_hash(words[2])) {
                error = at +
                        ": the hash is no Argon2id string (flashlink_station hash-password "
                        "makes one)";
                return false;
            }
            if (const auto earlier = lines.find(words[0]); earlier != lines.end()) {
                error = at + " names a person line " + std::to_string(earlier->second) +
                        " names already";
                return false;
            }
            lines[words[0]] = number;
            read[words[0]] = station_user{words[0], *given, words[2]};
            return true;
        });
    if (!ok) return false;
    if (read.empty()) {
        error = path + " names no one";
        return false;
    }
    users = std::move(read);
    return true;
}

bool user_directory::load(const std::string& path, std::string& error) {
    auto read = std::make_shared<user_table>();
    if (!read_users_file(path, *read, error)) return false;
    std::lock_guard lock(mutex_);
    // Stored only after a good read and under the same lock as the table, so a failed load changes
    // neither.
    path_ = path;
    users_ = std::move(read);
    return true;
}

bool user_directory::reload(std::string& error) {
    std::string path;
    {
        std::lock_guard lock(mutex_);
        path = path_;
    }
    auto read = std::make_shared<user_table>();
    if (!read_users_file(path, *read, error)) {
        error += "; the users read before stay";
        return false;
    }
    std::lock_guard lock(mutex_);
    users_ = std::move(read);
    return true;
}

std::optional<station_user> user_directory::find(const std::string& name) const {
    std::shared_ptr<const user_table> users;
    {
        std::lock_guard lock(mutex_);
        // The copied pointer keeps this table alive through the lookup, even if a reload swaps in
        // another one meanwhile. The person is returned as a copy for the same reason: the table
        // may be gone once this returns.
        users = users_;
    }
    const auto found = users->find(name);
    if (found == users->end()) return std::nullopt;
    return found->second;
}

std::size_t user_directory::size() const {
    std::lock_guard lock(mutex_);
    return users_->size();
}
