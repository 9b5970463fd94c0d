// Passwords: kept only as Argon2id hash strings (libsodium's crypto_pwhash_str, with its
// interactive limits), checked against them.
#pragma once
#include <iosfwd>
#include <string>
#include <string_view>

// The hash string of `password`; "" when it can't be made (out of memory).
std::string hash_password(std::string_view password);

// Whether `text` is an Argon2id hash string as hash_password makes.
bool is_password_hash(std::string_view text);

// Whether `password` is the one `hash` was made from (libsodium compares in constant time).
bool password_matches(const std::string& hash, std::string_view password);

// `flashlink_station hash-password`: reads the password, one line, from `in` (its newline is not
// part of it) and writes its hash, one line, to `out`. 0, or 2 with the mistake on `err` for no
// line or an empty one; 1 when the hash can't be made.
int run_hash_password(std::istream& in, std::ostream& out, std::ostream& err);
