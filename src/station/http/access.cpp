/*
 * Decides from a request's header values whether it may go on: a bearer token is hashed and looked
 * for among the known hashes, while Host and Origin are split into name and port and held against
 * the station's own. The rules are filled first, read_token_file adding hashes and host_names
 * building names that fit rules.hosts. Host and Origin both go through read_authority, so they are
 * compared in one form: lower-case, with the port filled in. Nothing is kept here between calls;
 * the checks only read the rules.
 */
#include "access.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <optional>

#include "job.h"

namespace {
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// '\r' counts as blank because std::getline leaves it at the end of a line from a CRLF file. Text
// of blanks alone gives "", which callers can test with empty().
std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// A Host value or an Origin's host and port: "name", "name:port", "[v6]" or "[v6]:port".
struct authority {
    std::string name;
    int port = 0;
};

// The port written as the number itself (no sign, no leading zero), else none; no port at all
// is the scheme's `default_port`.
std::optional<authority> read_authority(const std::string& text, int default_port) {
    const std::size_t colon = text.rfind(':');
    const std::size_t bracket = text.rfind(']');
    // A last colon before the last ']' belongs to the IPv6 address, not to a port: "[::1]" is
    // taken whole with the default port, while "[::1]:8443" splits into "[::1]" and 8443. The
    // brackets stay in the name, as host_names writes them.
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
        return text.empty() ? std::nullopt : std::optional(authority{text, default_port});
    const std::string port = text.substr(colon + 1);
    authority read{text.substr(0, colon), 0};
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), read.port);
    // Turning the number back into text catches spellings from_chars takes: "080" reads as 80, and
    // "80" differs from "080". An empty port, as in "name:", already fails in from_chars.
    if (read.name.empty() || error != std::errc() || end != port.data() + port.size() ||
        std::to_string(read.port) != port || read.port < 1 || read.port > 65535)
        return std::nullopt;
    return read;
}

// Two digits make a byte, the high one first: "af" gives 10 * 16 + 15 = 175. On false, `hash` may
// be partly written, so it is to be used only after true.
bool hash_from_hex(const std::string& text, std::array<std::uint8_t, 32>& hash) {
    if (text.size() != 64) return false;
    for (std::size_t i = 0; i < 32; ++i) {
        const auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        hash[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}
}  // namespace

bool read_token_file(const std::string& path, access_rules& rules, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the token file " + path;
        return false;
    }
    std::string line;
    std::size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Without a '#', find gives npos and substr keeps the whole line. A comment may therefore
        // also follow a hash on its own line.
        const std::string text = trimmed(line.substr(0, line.find('#')));
        if (text.empty()) continue;
        std::array<std::uint8_t, 32> hash{};
        if (!hash_from_hex(text, hash)) {
            error = path + ": line " + std::to_string(number) +
                    " is no SHA-256 hash (64 hexadecimal digits)";
            return false;
        }
        // Hashes are added to those already in `rules`, and the ones read before a bad line stay
        // there when the call returns false.
        rules.token_hashes.push_back(hash);
    }
    if (rules.token_hashes.empty()) {
        error = path + " holds no token hash";
        return false;
    }
    return true;
}

bool token_accepted(const access_rules& rules, const std::string& authorization) {
    if (rules.token_hashes.empty()) return true;
    constexpr std::string_view scheme = "Bearer ";
    // "Bearer " is 7 characters, so a value of 7 or fewer has no token to hash. The scheme matches
    // in any letter case; the token is hashed exactly as sent.
    if (authorization.size() <= scheme.size() ||
        lower(authorization.substr(0, scheme.size())) != lower(std::string(scheme)))
        return false;
    std::array<std::uint8_t, 32> hash{};
    if (!hash_from_hex(sha256_hex(std::string_view(authorization).substr(scheme.size())), hash))
        return false;
    bool accepted = false;
    // Every hash is compared, each in constant time, so the time says nothing of which matched.
    for (const std::array<std::uint8_t, 32>& known : rules.token_hashes)
        accepted |= CRYPTO_memcmp(known.data(), hash.data(), hash.size()) == 0;
    return accepted;
}

std::vector<std::string> host_names(const std::string& listen_host, const std::string& more) {
    std::vector<std::string> names{"localhost", "127.0.0.1", "[::1]"};
    // A wildcard address says where to listen and is no name a client would send, so it is left
    // out of the list.
    const bool any = listen_host == "0.0.0.0" || listen_host == "::" || listen_host.empty();
    if (!any)
        names.push_back(listen_host.find(':') != std::string::npos ? "[" + listen_host + "]"
                                                                   : listen_host);
    // One byte less than the buffer is offered, so the last zero stays and the name ends even if
    // it was cut short.
    std::array<char, 256> own{};
    if (::gethostname(own.data(), own.size() - 1) == 0 && own[0] != '\0')
        names.emplace_back(own.data());
    for (std::size_t at = 0; at < more.size();) {
        // Past the last comma, find gives npos and min turns it into the end of the text. For
        // "a,,b" the pieces start at 0, 2 and 3; the one at 2 is empty and skipped.
        const std::size_t end = std::min(more.find(',', at), more.size());
        if (end > at) names.push_back(trimmed(more.substr(at, end - at)));
        at = end + 1;
    }
    for (std::string& name : names)
        name = lower(name);
    return names;
}

namespace {
int scheme_port(const access_rules& rules) {
    return rules.scheme == "https" ? 443 : 80;
}

// The Host's name and port when they are the station's.
std::optional<authority> named_here(const access_rules& rules, const std::string& host) {
    // rules.hosts is held in lower case, so the Host is lowered before the exact search. With
    // scheme "http" and port 80, "station" and "station:80" both read as port 80 and are treated
    // alike.
    const std::optional<authority> named = read_authority(lower(host), scheme_port(rules));
    if (!named || named->port != rules.port ||
        std::find(rules.hosts.begin(), rules.hosts.end(), named->name) == rules.hosts.end())
        return std::nullopt;
    return named;
}
}  // namespace

bool host_accepted(const access_rules& rules, const std::string& host) {
    return named_here(rules, host).has_value();
}

bool same_site(const access_rules& rules, const std::string& host, const std::string& origin,
               bool origin_present) {
    const std::optional<authority> named = named_here(rules, host);
    if (!named) return false;
    if (!origin_present) return true;
    const std::string prefix = rules.scheme + "://";
    const std::string given = lower(origin);
    if (!given.starts_with(prefix)) return false;
    const std::optional<authority> from =
        read_authority(given.substr(prefix.size()), scheme_port(rules));
    return from && from->name == named->name && from->port == named->port;
}

bool is_loopback(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}
