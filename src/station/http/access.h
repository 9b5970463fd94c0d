// Who may use the API: bearer tokens checked against the SHA-256 hashes of --token-file, every
// request held to a Host the station answers to, and the requests that change something to this
// site (Origin, when given, the same origin).
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tokens.h"

struct access_rules {
    std::vector<std::array<std::uint8_t, 32>> token_hashes;  // read_token_file's, roles aside
    std::vector<machine_token> tokens;  // --token-file's, with their roles; none: no token needed
    std::vector<std::string> hosts;     // the names Host may give, lower-case, without the port
    int port = 0;                       // the port the station listens on
    std::string scheme;                 // "http" or "https"
};

// Reads the token file: one SHA-256 hash (64 hex digits) a line; blank lines and lines from '#'
// on are skipped. False with `error` for a file that can't be read, a line that is no hash, or no
// hash at all.
bool read_token_file(const std::string& path, access_rules& rules, std::string& error);

// True when no token is needed, or `authorization` is "Bearer TOKEN" with TOKEN's hash in the
// file (compared in constant time).
bool token_accepted(const access_rules& rules, const std::string& authorization);

// The host names the station answers to when listening on `listen_host`: that host, the loopback
// names, the machine's own name, and `more` (comma-separated); lower-case, IPv6 addresses in
// brackets.
std::vector<std::string> host_names(const std::string& listen_host, const std::string& more);

// True when `host` (a request's Host) is one of rules.hosts on rules.port; no port names the
// scheme's default one (80 for http, 443 for https). Every request must name one.
bool host_accepted(const access_rules& rules, const std::string& host);

// True when a request that changes something names this site: `host` one of rules.hosts on
// rules.port and `origin`, when present, rules.scheme and the same host and port. A Host or
// Origin without a port names the scheme's default one (80 for http, 443 for https).
bool same_site(const access_rules& rules, const std::string& host, const std::string& origin,
               bool origin_present);

// True for an address only this machine reaches: 127.0.0.0/8, ::1, "localhost".
bool is_loopback(const std::string& host);
