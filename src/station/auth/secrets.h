// The station's secrets: random values (session ids, CSRF tokens) from libsodium, compared in
// constant time, and SHA-256 for the token file's hashes.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Starts libsodium (once; safe from any thread); false when it can't start.
bool secrets_ready();

// `bytes` random bytes as lower-case hex (twice as many characters).
std::string random_hex(std::size_t bytes);

// Whether two secrets are equal, in time that depends on their length only.
bool same_secret(std::string_view one, std::string_view other);

using sha256_digest = std::array<std::uint8_t, 32>;
sha256_digest sha256_of(std::string_view text);
std::string hex_of(const sha256_digest& digest);
