// The station's public URL: where a label's QR code sends a scanner, `BASE/runs/ID`. Given with
// --public-url, else made from the listen address.
#pragma once
#include <string>
#include <string_view>

// Checks `text` as a public URL: http:// or https://, a host (a name, an address, or an IPv6
// address in brackets) with an optional port, an optional path, no user name, query or
// fragment, and short enough for a run's URL to fit the label's QR code. "" with `url` the URL
// with its trailing slashes dropped (the scheme in lower case), or the mistake in one line.
std::string read_public_url(std::string_view text, std::string& url);

// The default public URL: `scheme`://HOST:`port`, HOST the listen address, or `host_name` when
// the station listens on every address (0.0.0.0, ::), which no scanner can reach.
std::string default_public_url(std::string_view scheme, const std::string& listen_host, int port,
                               const std::string& host_name);
