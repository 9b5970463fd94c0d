// The signature a receiver checks a delivery by: HMAC-SHA256 of the body with the station's
// secret, sent as "X-Flashlink-Signature: sha256=HEX".
#pragma once
#include <string>
#include <string_view>

inline constexpr std::string_view signature_header = "X-Flashlink-Signature";
inline constexpr std::string_view delivery_header = "X-Flashlink-Delivery";

// "sha256=" and the HMAC-SHA256 of `body` under `secret`, in lower-case hex.
std::string webhook_signature(std::string_view secret, std::string_view body);
