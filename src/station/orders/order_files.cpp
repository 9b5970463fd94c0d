/*
 * Keeps the hash-named data files and the id of the active order on disk under one data folder.
 * Both are written through write_whole(), which fills a sibling file and renames it over the
 * target. open() has to run first: it makes the folder that store_data() writes into and loads the
 * id that active() then answers from memory.
 */
#include "order_files.h"

#include <fstream>

#include "job.h"

namespace {
constexpr std::string_view active_file = "active-order";

bool write_whole(const std::filesystem::path& target, std::string_view bytes, std::string& error) {
    const std::filesystem::path partial = target.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            error = "cannot write " + partial.string();
            return false;
        }
    }
    std::error_code failure;
    // The partial file sits in its target's folder, so the rename never crosses file systems and
    // puts the new content in place in one step.
    std::filesystem::rename(partial, target, failure);
    if (failure) {
        error = "cannot write " + target.string() + ": " + failure.message();
        return false;
    }
    return true;
}
}  // namespace

bool order_files::open(std::string& error) {
    std::error_code failure;
    for (const char* folder : {"data", "readback"}) {
        std::filesystem::create_directories(data_dir_ / folder, failure);
        if (failure) {
            error = "cannot make " + (data_dir_ / folder).string() + ": " + failure.message();
            return false;
        }
    }
    std::ifstream in(data_dir_ / active_file);
    std::string id;
    // The id is data: bound in every query, never a path.
    if (in && std::getline(in, id) && !id.empty()) active_ = id;
    return true;
}

bool order_files::store_data(std::string_view bytes, std::string& sha256, std::string& error) {
    sha256 = sha256_hex(bytes);
    return write_whole(data_dir_ / data_argument(sha256), bytes, error);
}

bool order_files::has_data(const std::string& sha256) const {
    // Only 64 lowercase hex digits go on to form a path, so a text such as "../x" is answered
    // without touching the disk.
    if (sha256.size() != 64 || sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
        return false;
    std::error_code ignored;
    return std::filesystem::is_regular_file(data_dir_ / data_argument(sha256), ignored);
}

std::optional<std::string> order_files::active() const {
    const std::lock_guard lock(mutex_);
    return active_;
}

bool order_files::set_active(const std::optional<std::string>& id, std::string& error) {
    const std::lock_guard lock(mutex_);
    // The file goes first, so a failed write leaves the id in memory as it was. No order is kept
    // as an empty file, which open() reads as none.
    if (!write_whole(data_dir_ / active_file, id ? *id + "\n" : "", error)) return false;
    active_ = id;
    return true;
}
