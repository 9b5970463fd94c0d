/*
 * Decides which requests get through, in two separate checks that share an access_rules.
 * read_token_file fills its token_hashes, and token_accepted hashes a presented token and looks
 * for it there, so the rules hold no token text. host_names builds the lower-case "name:port" list
 * in which same_site looks up a request's Host. Hashes from the file and from requests both go
 * through hash_from_hex, so they are compared as 32 raw bytes.
 */
#include "access.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "firmware_store.h"

namespace {
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Takes exactly 64 digits of either case, two per byte: "a7" gives 10 * 16 + 7 = 167. On a bad
// digit the bytes before it are already written, so use hash only after true.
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
        const std::string text = trimmed(line.substr(0, line.find('#')));
        if (text.empty()) continue;
        std::array<std::uint8_t, 32> hash{};
        if (!hash_from_hex(text, hash)) {
            error = path + ": line " + std::to_string(number) +
                    " is no SHA-256 hash (64 hexadecimal digits)";
            return false;
        }
        rules.token_hashes.push_back(hash);
    }
    // An empty list tells token_accepted that no token is needed, so a file with only comments
    // must fail here rather than open the API.
    if (rules.token_hashes.empty()) {
        error = path + " holds no token hash";
        return false;
    }
    return true;
}

bool token_accepted(const access_rules& rules, const std::string& authorization) {
    if (rules.token_hashes.empty()) return true;
    constexpr std::string_view scheme = "Bearer ";
    // "Bearer " with nothing after it is refused too; the scheme matches in any case, but the
    // token is hashed exactly as sent.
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

std::vector<std::string> host_names(const std::string& listen_host, int port,
                                    const std::string& more) {
    std::vector<std::string> names{"localhost", "127.0.0.1", "[::1]"};
    // A wildcard address is no name a client would ask for, so it adds nothing; an IPv6 address
    // gets brackets to keep its colons apart from the port's.
    const bool any = listen_host == "0.0.0.0" || listen_host == "::" || listen_host.empty();
    if (!any)
        names.push_back(listen_host.find(':') != std::string::npos ? "[" + listen_host + "]"
                                                                   : listen_host);
    std::array<char, 256> own{};
    if (::gethostname(own.data(), own.size() - 1) == 0 && own[0] != '\0')
        names.emplace_back(own.data());
    // Empty items are skipped: "a,,b" gives a at 0, nothing at 2 and b at 3, then at = 5 ends the
    // loop.
    for (std::size_t at = 0; at < more.size();) {
        const std::size_t end = std::min(more.find(',', at), more.size());
        if (end > at) names.push_back(trimmed(more.substr(at, end - at)));
        at = end + 1;
    }
    std::vector<std::string> hosts;
    for (const std::string& name : names)
        hosts.push_back(lower(name) + ":" + std::to_string(port));
    return hosts;
}

bool same_site(const access_rules& rules, const std::string& host, const std::string& origin,
               bool origin_present) {
    const std::string named = lower(host);
    // Host is checked first, because the origin is then compared with that same name.
    if (std::find(rules.hosts.begin(), rules.hosts.end(), named) == rules.hosts.end()) return false;
    return !origin_present || lower(origin) == rules.scheme + "://" + named;
}

bool is_loopback(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}
