/*
 * Makes the record's UTC time texts and opens the record a URL names. open_record picks SQLite or
 * PostgreSQL by the URL alone, and the overload with an `error` text wraps the one that gives a
 * result. The time texts have one fixed width, so comparing them as strings compares the times.
 */
#include "record.h"

#include <algorithm>
#include <ctime>
#include <system_error>

#include "record_postgresql.h"
#include "record_sqlite.h"

std::string utc_iso(std::time_t time) {
    std::tm utc{};
    gmtime_r(&time, &utc);
    char text[sizeof "2026-12-16T21:34:06Z"];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string earlier(const std::string& one, const std::string& other) {
    // "" would sort before any real time, so std::min alone would let "none" win.
    if (one.empty()) return other;
    if (other.empty()) return one;
    return std::min(one, other);
}

std::string utc_now_iso() {
    return utc_iso(std::time(nullptr));
}

std::string local_day_start_iso(std::time_t time) {
    std::tm local{};
    localtime_r(&time, &local);
    // Midnight is set in local fields and mktime turns it back into UTC: 15:30 on 16 July at UTC+2
    // gives 2026-07-15T22:00:00Z.
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_isdst = -1;  // midnight may fall on the other side of a change of summer time
    return utc_iso(std::mktime(&local));
}

result<std::unique_ptr<record_store>> open_record(const std::string& url,
                                                  const std::filesystem::path& data_dir,
                                                  const std::string& station, record_notice say) {
    const bool postgresql = url.starts_with("postgresql://") || url.starts_with("postgres://");
    // Checked before the folder is made, so a URL of another kind leaves nothing on the disk.
    if (!url.empty() && !postgresql)
        return failure{"the record URL must be empty (SQLite) or start with postgresql://"};
    // The data folder holds the SQLite file or the spool; opening the file says why it can't.
    std::error_code ignored;
    std::filesystem::create_directories(data_dir, ignored);
    std::string error;
    std::unique_ptr<record_store> record =
        postgresql ? open_postgresql_record(url, data_dir, station, error, std::move(say))
                   : open_sqlite_record(data_dir / "record.sqlite", station, error, std::move(say));
    if (!record) return failure{error};
    return record;
}

std::unique_ptr<record_store> open_record(const std::string& url,
                                          const std::filesystem::path& data_dir,
                                          const std::string& station, std::string& error,
                                          record_notice say) {
    // `error` is written on failure alone; after a success it keeps whatever the caller had in it.
    result<std::unique_ptr<record_store>> record =
        open_record(url, data_dir, station, std::move(say));
    if (!record) {
        error = record.reason();
        return nullptr;
    }
    return std::move(*record);
}
