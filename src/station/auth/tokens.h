// Tokens for machines, from --token-file: one SHA-256 hash (64 hex digits) of a bearer token a
// line, optionally followed by the role the token has and a name for the audit trail
// ("HASH ROLE NAME"). A line with the hash alone is an admin token, as every token was before
// tokens had roles.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "roles.h"
#include "secrets.h"

struct machine_token {
    sha256_digest hash{};
    role given = role::admin;
    std::string name;  // the line's NAME, else "token:" and the hash's first 8 hex digits
};

// Reads the token file. False with `error` for a file that can't be read, a line that is no
// hash, names no role of the three or has more than three words, a hash given again with another
// role or name, or no hash at all.
bool read_machine_tokens(const std::string& path, std::vector<machine_token>& tokens,
                         std::string& error);

// The token of `authorization` ("Bearer TOKEN", the scheme in any case), if its hash is one of
// `tokens`. Every hash is compared, each in constant time, so the time says nothing of which
// matched.
std::optional<machine_token> token_for(const std::vector<machine_token>& tokens,
                                       std::string_view authorization);
