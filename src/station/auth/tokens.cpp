/*
 * Reads the token file into a list of hashes with roles and names, and finds the entry for a
 * request by hashing the token it brings and comparing digests. The reader builds its list aside
 * and hands it over only when the whole file has passed, so a failed read leaves the caller's
 * tokens as they were. The lookup keeps no state between calls.
 */
#include "tokens.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>

#include "file_lines.h"

namespace {

bool digest_from_hex(const std::string& text, sha256_digest& digest) {
    if (text.size() != digest.size() * 2 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); }))
        return false;
    std::size_t written = 0;
    // The written length is compared too, so that decoding which stopped early is not taken for a
    // whole digest.
    return sodium_hex2bin(digest.data(), digest.size(), text.data(), text.size(), nullptr, &written,
                          nullptr) == 0 &&
           written == digest.size();
}

}  // namespace

bool read_machine_tokens(const std::string& path, std::vector<machine_token>& tokens,
                         std::string& error) {
    std::vector<machine_token> read;
    std::vector<std::size_t> lines;
    const bool ok = read_config_lines(
        path, "token file", error, [&](const std::vector<std::string>& words, std::size_t number) {
            const std::string at = path + ": line " + std::to_string(number);
            machine_token token;
            // words[0] is read unchecked: read_config_lines must hand over at least one word for a
            // line.
            if (!digest_from_hex(words[0], token.hash)) {
                error = at + " is no SHA-256 hash (64 hexadecimal digits)";
                return false;
            }
            if (words.size() > 3) {
                error = at + " is not HASH, HASH ROLE or HASH ROLE NAME";
                return false;
            }
            if (words.size() >= 2) {
                const auto given = role_named(words[1]);
                if (!given) {
                    error = at + ": the role must be operator, engineer or admin";
                    return false;
                }
                token.given = *given;
            }
            // The default name is made from the decoded hash, so the case of the file's digits
            // makes no difference to it. A line with the hash alone and one with the same hash and
            // "admin" therefore come out equal, and the second is taken as a repeat.
            token.name = words.size() == 3 ? words[2] : "token:" + hex_of(token.hash).substr(0, 8);
            // A hash given twice means one token: the same line twice is taken (as files before
            // roles were), a second role or name for it refused.
            for (std::size_t i = 0; i < read.size(); ++i) {
                if (read[i].hash != token.hash) continue;
                if (read[i].given == token.given && read[i].name == token.name) return true;
                error = at + " gives the hash of line " + std::to_string(lines[i]) +
                        " another role or name";
                return false;
            }
            read.push_back(std::move(token));
            // Grows in step with `read`: lines[i] is the line that gave read[i], which the message
            // above needs.
            lines.push_back(number);
            return true;
        });
    if (!ok) return false;
    if (read.empty()) {
        error = path + " holds no token hash";
        return false;
    }
    tokens = std::move(read);
    return true;
}

std::optional<machine_token> token_for(const std::vector<machine_token>& tokens,
                                       std::string_view authorization) {
    constexpr std::string_view scheme = "bearer ";
    // Seven characters or fewer leave no token after the scheme; the check also keeps the loop
    // below inside the text.
    if (authorization.size() <= scheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(authorization[i])) != scheme[i])
            return std::nullopt;
    }
    // All that follows the scheme's one space is hashed as it stands, so a second space or a
    // trailing one gives another hash and no match.
    const sha256_digest hash = sha256_of(authorization.substr(scheme.size()));
    std::optional<machine_token> found;
    for (const machine_token& token : tokens) {
        // read_machine_tokens lets each hash in once, so at most one entry of its list sets
        // `found`.
        if (sodium_memcmp(token.hash.data(), hash.data(), hash.size()) == 0) found = token;
    }
    return found;
}
