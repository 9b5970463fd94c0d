// The job's firmware: an uploaded Intel HEX file checked as the back end would read it, stored
// under its SHA-256 (DATA/firmware/<sha256>.hex, the name being data only), and the current job,
// kept across restarts.
#pragma once
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "record.h"
#include "result.h"

// Largest firmware file taken: far above a 1 MiB image's 2.9 MB of HEX text.
inline constexpr std::size_t max_firmware_bytes = 16 * 1024 * 1024;

struct firmware_job {
    std::string name;
    std::string sha256;  // lower-case hex
    std::size_t size = 0;
    std::optional<firmware_header> header;
    std::vector<std::string> warnings;  // the back end's HEX file check, one text per flaw
};

// A file checked: the job it makes, or why it is refused (`error`, for a person: every reason,
// each also in `reasons`).
struct firmware_check {
    std::optional<firmware_job> job;
    std::string error;
    std::vector<std::string> reasons;
};

// Checks `bytes` as a firmware file named `name` for what a run needs of it, as the back end
// reads it: Intel HEX whose lines the back end's check finds whole and summing right, an
// end-of-file record, data inside the flash window enough for "Vrf" to compare, and a header
// (when the first line is no record) whose line count matches, as "Rdf" checks. What a run
// survives (lines skipped, data outside the window) is kept as the job's warnings.
firmware_check check_firmware(std::string_view bytes, const std::string& name);

// SHA-256 of `bytes` as lower-case hex.
std::string sha256_hex(std::string_view bytes);

nlohmann::json firmware_json(const firmware_job& job);

class firmware_store {
public:
    explicit firmware_store(std::filesystem::path folder) : folder_(std::move(folder)) {}
    // Creates the folder and reads the current job kept there; fails when the folder can't be
    // made.
    checked open();
    // Stores the checked file and makes it the current job.
    checked install(const firmware_job& job, std::string_view bytes);
    std::optional<firmware_job> current() const;
    // Why the job kept from before was not taken ("" when it was, or there was none).
    std::string refusal() const;
    // Checks the stored file of `job` again, as before each run: fails, with the reason for the
    // unit's tile, when it would be refused now (and it is then the current job no more).
    checked still_runnable(const firmware_job& job);
    const std::filesystem::path& folder() const { return folder_; }
    // An upload kept under its hash, checked again as before a run (every accepted upload stays,
    // so a work order can name any of them); none when there is no such file or it fails now.
    std::optional<firmware_job> stored(const std::string& sha256) const;
    // "<sha256>.hex": the file's name inside folder().
    static std::string file_name(const std::string& sha256) { return sha256 + ".hex"; }

private:
    std::filesystem::path folder_;
    mutable std::mutex mutex_;
    static std::string refusal_text(const std::string& name, const firmware_check& check);

    std::optional<firmware_job> current_;
    std::string refusal_;
};
