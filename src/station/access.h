// Who may use the API: bearer tokens checked against the SHA-256 hashes of --token-file, and the
// requests that change something held to this site (Host one the station answers to, Origin, when
// given, the same origin).
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct access_rules {
    std::vector<std::array<std::uint8_t, 32>> token_hashes;  // none: no token needed
    std::vector<std::string> hosts;  // "name:port" as Host may give them, lower-case
    std::string scheme;              // "http" or "https"
};

// Reads the token file: one SHA-256 hash (64 hex digits) a line; blank lines and lines from '#'
// on are skipped. False with `error` for a file that can't be read, a line that is no hash, or no
// hash at all.
bool read_token_file(const std::string& path, access_rules& rules, std::string& error);

// True when no token is needed, or `authorization` is "Bearer TOKEN" with TOKEN's hash in the
// file (compared in constant time).
bool token_accepted(const access_rules& rules, const std::string& authorization);

// The Host values the station answers to for `listen_host` and `port`: that host, the loopback
// names, the machine's own name, and `more` (comma-separated).
std::vector<std::string> host_names(const std::string& listen_host, int port,
                                    const std::string& more);

// True when a request that changes something names this site: `host` one of rules.hosts and
// `origin`, when present, the same origin.
bool same_site(const access_rules& rules, const std::string& host, const std::string& origin,
               bool origin_present);

// True for an address only this machine reaches: 127.0.0.0/8, ::1, "localhost".
bool is_loopback(const std::string& host);
