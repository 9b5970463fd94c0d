// Certificates made at run time for the tests that speak TLS: nothing is shipped, nothing kept.
#pragma once
#include <filesystem>

// A self-signed certificate for localhost and 127.0.0.1, valid for an hour, and its new P-256
// key, written as PEM files; a client that trusts the certificate as its CA accepts the server.
// False when OpenSSL fails.
bool write_self_signed(const std::filesystem::path& cert_path,
                       const std::filesystem::path& key_path);
