/*
 * Turns changes into entries of a hash chain and checks such chains again. An event is cleaned and
 * hashed onto the previous entry's hash; the walk recomputes that hash from the stored fields, so
 * both must write JSON in one way. The walk gets its pages from the reader it is given and stops
 * at the first fault. Opening a trail starts libsodium, then picks SQLite or PostgreSQL from the
 * URL.
 */
#include "audit.h"

#include <sodium.h>

#include <array>

#include "audit_postgresql.h"
#include "audit_sqlite.h"
#include "record.h"
#include "spool.h"

namespace {

using nlohmann::json;

// How many entries a walk reads at a time.
constexpr std::size_t walk_page = 1000;

// Hashes depend on these exact bytes: no indent, and object keys in the sorted order
// nlohmann::json keeps by default. The replace handler keeps invalid UTF-8 from throwing.
std::string dumped(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The text with invalid UTF-8 replaced by U+FFFD, as the canonical form writes it.
std::string valid_utf8(const std::string& text) {
    // Valid text comes back unchanged, which audit_chain::next relies on when it compares a stored
    // text with this result.
    return json::parse(dumped(json(text))).get<std::string>();
}

// Works on its own copy, so the caller's event is left as it was. A matching key loses its whole
// value, even an object or array: {"a":[{"password":"x"}]} becomes
// {"a":[{"password":"withheld"}]}.
json withheld(json value) {
    if (value.is_object()) {
        for (auto item = value.begin(); item != value.end(); ++item) {
            *item = item.key() == audit_withheld_key ? json("withheld") : withheld(*item);
        }
    } else if (value.is_array()) {
        for (json& item : value)
            item = withheld(item);
    }
    return value;
}

std::optional<json> detail_object(const std::string& detail) {
    json parsed = json::parse(detail, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

std::string hex(const unsigned char* bytes, std::size_t size) {
    // sodium_bin2hex also writes a closing NUL: 32 bytes need 65 characters, cut back to 64 below.
    std::string text(size * 2 + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), bytes, size);
    text.pop_back();
    return text;
}

}  // namespace

// The hash field stays out, as it is made from this text. The array keeps neighbouring fields
// apart: user "ab" with role "c" differs from "a" with "bc".
std::string audit_canonical(const audit_entry& entry) {
    const auto detail = detail_object(entry.detail);
    if (!detail) return "";
    return dumped(json::array({entry.station, entry.seq, entry.at, entry.user, entry.role,
                               entry.address, entry.action, *detail}));
}

std::string audit_hash(std::string_view previous, const audit_entry& entry) {
    const std::string input = std::string(previous) + audit_canonical(entry);
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(input.data()),
                       input.size());
    return hex(digest.data(), digest.size());
}

audit_entry make_audit_entry(const std::string& station, std::int64_t previous_seq,
                             std::string_view previous_hash, const audit_event& event) {
    audit_entry entry;
    entry.station = valid_utf8(station);
    entry.seq = previous_seq + 1;
    entry.at = event.at.empty() ? utc_now_iso() : valid_utf8(event.at);
    entry.user = valid_utf8(event.user);
    entry.role = valid_utf8(event.role);
    entry.address = valid_utf8(event.address);
    entry.action = valid_utf8(event.action);
    // The dump and its parse make the detail's own texts valid UTF-8 too.
    const json detail = event.detail.is_object() ? withheld(event.detail) : json::object();
    // Replacing invalid bytes can change the key order or make two keys equal; parsing and dumping
    // again settles both, so the stored text equals its own dump, as audit_chain::next demands.
    entry.detail = dumped(json::parse(dumped(detail)));
    entry.hash = audit_hash(previous_hash, entry);
    return entry;
}

std::string audit_chain::next(const audit_entry& entry) {
    ++entries_;
    // seq_ starts at 0, so a chain must begin with 1; with entry 5 removed, 6 arrives where 5 is
    // expected.
    if (entry.seq != seq_ + 1) {
        return "its number skips (" + std::to_string(seq_ + 1) + " expected)";
    }
    // The stored texts must be what make_audit_entry writes: else two different stored values
    // could have one canonical form.
    const auto detail = detail_object(entry.detail);
    const bool canonical =
        detail && dumped(*detail) == entry.detail && valid_utf8(entry.station) == entry.station &&
        valid_utf8(entry.at) == entry.at && valid_utf8(entry.user) == entry.user &&
        valid_utf8(entry.role) == entry.role && valid_utf8(entry.address) == entry.address &&
        valid_utf8(entry.action) == entry.action;
    if (!canonical) return "it is not in the trail's form";
    if (audit_hash(hash_, entry) != entry.hash) return "its hash does not follow";
    // The expected number and hash move on after an entry that passed the checks above; entries_
    // counts a faulty one too.
    seq_ = entry.seq;
    hash_ = entry.hash;
    return "";
}

// A stored detail that does not parse to an object is given as null, so a damaged entry can still
// be listed.
std::string audit_json(const std::vector<audit_entry>& entries) {
    json list = json::array();
    for (const audit_entry& entry : entries) {
        list.push_back({{"station", entry.station},
                        {"seq", entry.seq},
                        {"at", entry.at},
                        {"user", entry.user},
                        {"role", entry.role},
                        {"address", entry.address},
                        {"action", entry.action},
                        {"detail", detail_object(entry.detail).value_or(json(nullptr))},
                        {"hash", entry.hash}});
    }
    return dumped(list);
}

// False means a read failed; a broken chain still returns true, with verdict.broken set.
bool verify_audit_chains(const audit_reader& reader, const std::optional<std::string>& station,
                         audit_verdict& verdict, std::string& error) {
    std::vector<std::string> stations;
    if (station) {
        stations.push_back(*station);
    } else if (!reader.stations(stations, error)) {
        return false;
    }
    verdict = audit_verdict{};
    for (const std::string& name : stations) {
        audit_chain chain;
        std::int64_t after = 0;
        for (;;) {
            std::vector<audit_entry> page;
            if (!reader.page(name, after, walk_page, page, error)) return false;
            for (const audit_entry& entry : page) {
                ++verdict.entries;
                std::string fault = chain.next(entry);
                if (!fault.empty()) {
                    verdict.broken = entry;
                    verdict.fault = std::move(fault);
                    return true;
                }
            }
            // 2500 entries come as pages of 1000, 1000 and 500; exactly 1000 need a second, empty
            // page to end the loop.
            if (page.size() < walk_page) break;
            after = page.back().seq;
        }
    }
    return true;
}

namespace {
// The trail of either record; a PostgreSQL one keeps what its server can't take in `spool_file`
// when one is given.
std::unique_ptr<audit_trail> open_trail(const std::string& url,
                                        const std::filesystem::path& data_dir,
                                        const std::string& station, std::string& error,
                                        const std::filesystem::path& spool_file) {
    // sodium_init gives 1 when already started, so opening a second trail passes.
    if (sodium_init() < 0) {
        error = "libsodium cannot start";
        return nullptr;
    }
    const bool postgresql = url.starts_with("postgresql://") || url.starts_with("postgres://");
    // An unknown scheme is refused here, or a mistyped URL would open the SQLite record instead.
    if (!url.empty() && !postgresql) {
        error = "the record URL must be empty (SQLite) or start with postgresql://";
        return nullptr;
    }
    if (postgresql) return open_postgresql_audit(url, station, error, spool_file);
    return open_sqlite_audit(data_dir / "record.sqlite", station, error);
}
}  // namespace

std::unique_ptr<audit_trail> open_audit_trail(const std::string& url,
                                              const std::filesystem::path& data_dir,
                                              const std::string& station, std::string& error) {
    return open_trail(url, data_dir, station, error, {});
}

std::unique_ptr<audit_trail> open_station_audit_trail(const std::string& url,
                                                      const std::filesystem::path& data_dir,
                                                      const std::string& station,
                                                      std::string& error) {
    return open_trail(url, data_dir, station, error, data_dir / spool_file_name);
}
