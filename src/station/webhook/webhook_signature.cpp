/*
 * Computes a keyed SHA-256 digest of a message and writes it out as prefixed hex text.
 */
#include "webhook_signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

std::string webhook_signature(std::string_view secret, std::string_view body) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest.data(), &size);
    constexpr std::string_view digits = "0123456789abcdef";
    std::string text = "sha256=";
    // SHA-256 sets size to 32, so the text has 7 + 64 = 71 characters; a byte 0xA7 becomes "a7".
    for (unsigned int i = 0; i < size; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0x0F];
    }
    return text;
}
