/*
 * Wraps libsodium for random values, hashing and constant-time comparison, and turns raw bytes
 * into lower-case hex.
 */
#include "secrets.h"

#include <sodium.h>

bool secrets_ready() {
    // A static's initialiser runs once even when threads race here; sodium_init gives 1, not an
    // error, when already started.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string random_hex(std::size_t bytes) {
    secrets_ready();
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    // sodium_bin2hex also writes a terminating zero: 32 bytes need 65 characters, and pop_back
    // leaves 64.
    std::string text(bytes * 2 + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                   raw.size());
    text.pop_back();
    return text;
}

bool same_secret(std::string_view one, std::string_view other) {
    if (one.size() != other.size()) return false;
    return one.empty() || sodium_memcmp(one.data(), other.data(), one.size()) == 0;
}

sha256_digest sha256_of(std::string_view text) {
    sha256_digest digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()),
                       text.size());
    return digest;
}

std::string hex_of(const sha256_digest& digest) {
    std::string text(digest.size() * 2 + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), digest.data(), digest.size());
    text.pop_back();
    return text;
}
