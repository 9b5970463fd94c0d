/*
 * Creates a P-256 key and a certificate for localhost signed with that same key, and writes each
 * to its own PEM file. The key is generated and saved first, then the certificate is filled in,
 * signed and saved. Owning pointers release the OpenSSL objects and close the files on every early
 * return. A failure after the first step gives false but leaves the key file on disk.
 */
#include "test_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace {
struct key_free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct cert_free {
    void operator()(X509* cert) const { X509_free(cert); }
};
// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct file_close {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using owned_key = std::unique_ptr<EVP_PKEY, key_free>;
using owned_file = std::unique_ptr<std::FILE, file_close>;

owned_key write_new_key(const std::filesystem::path& key_path) {
    owned_key key(EVP_EC_gen("P-256"));
    const owned_file file(std::fopen(key_path.c_str(), "w"));
    if (!key || !file ||
        PEM_write_PrivateKey(file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return nullptr;
    return key;
}
}  // namespace

bool write_self_signed(const std::filesystem::path& cert_path,
                       const std::filesystem::path& key_path) {
    const owned_key key = write_new_key(key_path);
    const std::unique_ptr<X509, cert_free> cert(X509_new());
    if (!key || !cert) return false;
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Validity starts a minute in the past, which tolerates small clock differences, and ends in
    // an hour.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
    // A CA of its own too, so that a client may trust it as one.
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        if (extension == nullptr) return false;
        // X509_add_ext stores a copy, so the extension is still freed here.
        X509_add_ext(cert.get(), extension, -1);
        X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers everything set above.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return false;
    const owned_file file(std::fopen(cert_path.c_str(), "w"));
    return file && PEM_write_X509(file.get(), cert.get()) == 1;
}
