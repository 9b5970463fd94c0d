/*
 * Makes and checks password hashes through libsodium, which puts the salt and the limits into the
 * hash string itself, so checking needs only that string and the password. A failure to make a
 * hash comes back as an empty string, which password_matches refuses for any password.
 */
#include "password.h"

#include <sodium.h>

#include <istream>
#include <ostream>

#include "secrets.h"

namespace {
constexpr std::string_view argon2id_prefix = "$argon2id$";
constexpr std::string_view command = "flashlink_station hash-password: ";
}  // namespace

std::string hash_password(std::string_view password) {
    if (!secrets_ready()) return "";
    std::string hash(crypto_pwhash_STRBYTES, '\0');
    if (crypto_pwhash_str_alg(
            hash.data(), password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
        return "";
    // The buffer is zero-filled past the hash text; is_password_hash would refuse the string with
    // those zeros left in.
    hash.resize(hash.find('\0'));
    return hash;
}

bool is_password_hash(std::string_view text) {
    return text.starts_with(argon2id_prefix) && text.size() < crypto_pwhash_STRBYTES &&
           text.find('\0') == std::string_view::npos;
}

bool password_matches(const std::string& hash, std::string_view password) {
    if (!secrets_ready() || !is_password_hash(hash)) return false;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

int run_hash_password(std::istream& in, std::ostream& out, std::ostream& err) {
    std::string password;
    if (!std::getline(in, password)) {
        err << command << "no password on standard input (one line)\n";
        return 2;
    }
    if (password.empty()) {
        err << command << "the password is empty\n";
        return 2;
    }
    const std::string hash = hash_password(password);
    // Wiped before the result is looked at, so the failure path clears it too.
    sodium_memzero(password.data(), password.size());
    if (hash.empty()) {
        err << command << "cannot make the hash (out of memory)\n";
        return 1;
    }
    out << hash << "\n";
    return 0;
}
