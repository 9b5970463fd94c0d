// The files a work order names beside its firmware, in the data folder: the data files "Dow"
// sends (DATA/data/<sha256>.bin, stored under their hash, never under a name from a request),
// the files "Upl" reads back (DATA/readback/<run id>.bin), and which order is active
// (DATA/active-order), kept across restarts.
#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class order_files {
public:
    explicit order_files(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
    // Creates the folders and reads the active order; false with `error` when they can't be made.
    bool open(std::string& error);

    // Stores a data file under its SHA-256; false with `error` when it can't be written.
    bool store_data(std::string_view bytes, std::string& sha256, std::string& error);
    bool has_data(const std::string& sha256) const;
    // Paths relative to the data folder, one word each: what the back end is given.
    static std::string data_argument(const std::string& sha256) {
        return "data/" + sha256 + ".bin";
    }
    static std::string readback_argument(const std::string& run) {
        return "readback/" + run + ".bin";
    }
    std::filesystem::path readback_path(const std::string& run) const {
        return data_dir_ / readback_argument(run);
    }
    const std::filesystem::path& data_dir() const { return data_dir_; }

    std::optional<std::string> active() const;
    // Makes `id` the active order (none: no order), kept in the data folder.
    bool set_active(const std::optional<std::string>& id, std::string& error);

private:
    std::filesystem::path data_dir_;
    mutable std::mutex mutex_;
    std::optional<std::string> active_;
};
