#include "firmware_store.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "bootlink.h"
#include "build_config.h"
#include "header.h"
#include "hex.h"

namespace {
constexpr std::string_view current_job_file = "current.json";

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The header of a file whose first line is no record, read as "Rdf" reads it: the first line
// (at most max_header_line characters), unscrambled; its fields and the lines after it.
struct header_look {
    std::optional<header_reading> reading;
    std::size_t lines_after = 0;
};

header_look look_at_header(std::string_view bytes) {
    std::array<char, header_buffer_bytes> line{};
    std::size_t length = 0;
    while (length < max_header_line && length < bytes.size()) {
        line[length] = bytes[length];
        if (bytes[length++] == '\n') break;
    }
    std::array<std::uint8_t, header_buffer_bytes> decoded{};
    unscramble_header(line.data(), decoded, header_key);
    header_look look;
    look.reading = read_header_fields(decoded);
    look.lines_after = count_newlines(bytes.substr(length));
    return look;
}

firmware_check refused(std::string error) {
    return firmware_check{std::nullopt, error, {error}};
}

std::string joined(const std::vector<std::string>& texts) {
    std::string text;
    for (const std::string& one : texts)
        text += (text.empty() ? "" : "; ") + one;
    return text;
}

// The back end's findings split in two: the lines it would send broken and a missing end, which
// no run survives, and the rest, which it only warns of.
std::pair<hex_check_result, hex_check_result> split_findings(const hex_check_result& result) {
    hex_check_result fatal;
    hex_check_result warned;
    fatal.end_seen = result.end_seen;
    warned.end_seen = true;
    for (std::size_t kind = 0; kind < hex_finding_kinds; ++kind) {
        const bool broken = kind == hex_bad_checksum || kind == hex_malformed;
        (broken ? fatal : warned).found[kind] = result.found[kind];
    }
    return {fatal, warned};
}
}  // namespace

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(digits[digest[i] >> 4]);
        text.push_back(digits[digest[i] & 0x0F]);
    }
    return text;
}

firmware_check check_firmware(std::string_view bytes, const std::string& name) {
    if (bytes.size() > max_firmware_bytes)
        return refused("the file is too large: " + std::to_string(bytes.size()) +
                       " bytes, at most " + std::to_string(max_firmware_bytes));
    if (bytes.empty()) return refused("the file is empty, not an Intel HEX file");

    // One pass as "Vrf" takes it: the image laid out and the file checked together.
    std::string text(bytes);
    const file_ptr file{fmemopen(text.data(), text.size(), "rb")};
    if (!file) return refused("the file could not be read");
    std::vector<std::uint8_t> image(image_size);
    hex_checker checker;
    const covered_range covered =
        lay_hex_file(file.get(), image_span(image.data(), image_size), &checker);
    const hex_check_result& result = checker.result;

    std::size_t record_lines = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        if (bytes[at] == ':') ++record_lines;
        const std::size_t end = bytes.find('\n', at);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    if (record_lines <= result.found[hex_malformed].count)
        return refused("not an Intel HEX file: no line holds a whole record");

    // Every reason the file would fail a run, so one upload tells them all.
    const auto [fatal, warned] = split_findings(result);
    std::vector<std::string> reasons = hex_finding_texts(fatal);
    if (covered.lowest > covered.highest) {
        reasons.emplace_back(
            "the file holds no data inside the flash window (1 MiB from 0x9D000000)");
    } else if (!crc_range_of(covered)) {
        reasons.push_back("the data inside the flash window covers only " +
                          std::to_string(covered.highest - covered.lowest) +
                          " bytes, Vrf needs at least " + std::to_string(uncompared_tail));
    }

    firmware_job job;
    job.name = name;
    job.size = bytes.size();
    if (bytes.front() != ':') {
        const header_look look = look_at_header(bytes);
        if (!look.reading) {
            reasons.emplace_back("the first line is neither a HEX record nor a firmware header");
        } else if (look.reading->expected < 0 ||
                   static_cast<std::size_t>(look.reading->expected) != look.lines_after) {
            reasons.push_back("the header gives " + std::to_string(look.reading->expected) +
                              " lines, the file holds " + std::to_string(look.lines_after) +
                              " after it (Rdf would fail)");
        } else {
            firmware_header header;
            header.lines = look.reading->expected;
            const std::vector<std::string>& fields = look.reading->fields;
            std::array<std::string*, 4> named{&header.product, &header.firmware, &header.date,
                                              &header.comment};
            for (std::size_t i = 1; i < fields.size() && i <= named.size(); ++i)
                *named[i - 1] = fields[i];
            job.header = header;
        }
    }
    if (!reasons.empty()) return firmware_check{std::nullopt, joined(reasons), reasons};
    job.warnings = hex_finding_texts(warned);
    job.sha256 = sha256_hex(bytes);
    return firmware_check{job, "", {}};
}

nlohmann::json firmware_json(const firmware_job& job) {
    nlohmann::json header = nullptr;
    if (job.header) {
        header = {{"lines", job.header->lines},
                  {"product", job.header->product},
                  {"firmware", job.header->firmware},
                  {"date", job.header->date},
                  {"comment", job.header->comment}};
    }
    return {{"name", job.name},
            {"sha256", job.sha256},
            {"size", job.size},
            {"header", header},
            {"warnings", job.warnings}};
}

checked firmware_store::open() {
    std::error_code fault;
    std::filesystem::create_directories(folder_, fault);
    if (fault) return failure{"cannot create " + folder_.string() + ": " + fault.message()};
    std::ifstream in(folder_ / current_job_file);
    if (!in) return done;
    const nlohmann::json kept = nlohmann::json::parse(in, nullptr, false);
    if (!kept.is_object() || !kept.contains("sha256") || !kept["sha256"].is_string()) return done;
    const std::string sha = kept["sha256"];
    if (!is_sha256_hex(sha) || !std::filesystem::is_regular_file(folder_ / file_name(sha)))
        return done;
    // Read again from the stored file: what the job is comes from the file, not from the note.
    std::ifstream stored(folder_ / file_name(sha), std::ios::binary);
    std::stringstream bytes;
    bytes << stored.rdbuf();
    const std::string name = kept.value("name", std::string());
    firmware_check check = check_firmware(bytes.str(), name);
    if (check.job && check.job->sha256 == sha) {
        current_ = std::move(check.job);
    } else {
        refusal_ = refusal_text(name, check);
    }
    return done;
}

std::string firmware_store::refusal_text(const std::string& name, const firmware_check& check) {
    return "the kept job " + (name.empty() ? std::string("firmware") : name) +
           " is refused: " + (check.job ? "its file changed" : check.error) +
           "; upload another firmware";
}

checked firmware_store::still_runnable(const firmware_job& job) {
    std::ifstream stored(folder_ / file_name(job.sha256), std::ios::binary);
    std::stringstream bytes;
    bytes << stored.rdbuf();
    const firmware_check check = check_firmware(bytes.str(), job.name);
    if (stored && check.job && check.job->sha256 == job.sha256) return done;
    const std::lock_guard lock(mutex_);
    const std::string reason = refusal_text(
        job.name, stored ? check : firmware_check{std::nullopt, "its file is gone", {}});
    // Only the job that failed is dropped: an upload in between stays.
    if (current_ && current_->sha256 == job.sha256) {
        current_.reset();
        refusal_ = reason;
    }
    return failure{reason};
}

std::string firmware_store::refusal() const {
    const std::lock_guard lock(mutex_);
    return refusal_;
}

checked firmware_store::install(const firmware_job& job, std::string_view bytes) {
    const std::filesystem::path target = folder_ / file_name(job.sha256);
    const std::filesystem::path partial = folder_ / (file_name(job.sha256) + ".partial");
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) return failure{"cannot write " + partial.string()};
    }
    std::error_code fault;
    std::filesystem::rename(partial, target, fault);
    const std::filesystem::path note = folder_ / current_job_file;
    const std::filesystem::path note_partial = folder_ / "current.json.partial";
    {
        std::ofstream out(note_partial, std::ios::trunc);
        out << nlohmann::json{{"name", job.name}, {"sha256", job.sha256}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (!out) fault = std::make_error_code(std::errc::io_error);
    }
    if (!fault) std::filesystem::rename(note_partial, note, fault);
    if (fault) return failure{"cannot store the firmware: " + fault.message()};
    const std::lock_guard lock(mutex_);
    current_ = job;
    refusal_.clear();
    return done;
}

std::optional<firmware_job> firmware_store::current() const {
    const std::lock_guard lock(mutex_);
    return current_;
}

std::optional<firmware_job> firmware_store::stored(const std::string& sha256) const {
    if (sha256.size() != 64 || sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
        return std::nullopt;
    std::ifstream in(folder_ / file_name(sha256), std::ios::binary);
    if (!in) return std::nullopt;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (sha256_hex(bytes) != sha256) return std::nullopt;
    {
        const std::lock_guard lock(mutex_);
        if (current_ && current_->sha256 == sha256) {
            firmware_check again = check_firmware(bytes, current_->name);
            return again.job;
        }
    }
    return check_firmware(bytes, file_name(sha256)).job;
}
