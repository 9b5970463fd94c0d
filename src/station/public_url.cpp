/*
 * Checks a --public-url value and brings it to a form that paths can be appended to, and builds
 * such a URL from a listen address. read_public_url() returns an empty string on success and
 * otherwise a message quoting the value; `url` is set only on success. Its checks run from the
 * scheme inwards, because each cut relies on the one before.
 */
#include "public_url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "label.h"

namespace {
// A run's path after the public URL, as long as any: "/runs/" and 32 hex digits.
constexpr std::string_view longest_run_path = "/runs/00000000000000000000000000000000";

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// True for a port of 1 to 65535 written as the number itself.
bool port_ok(std::string_view port) {
    int value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be used up and must equal the number written back: "8080" passes, "80x"
    // leaves an x, and "080" comes back as "80", so the last two are refused.
    return error == std::errc() && end == port.data() + port.size() &&
           std::to_string(value) == port && value >= 1 && value <= 65535;
}
}  // namespace

std::string read_public_url(std::string_view text, std::string& url) {
    const std::string quoted = "--public-url '" + std::string(text) + "'";
    const std::string scheme = lower(text.substr(0, text.find("://")));
    if (text.find("://") == std::string_view::npos || (scheme != "http" && scheme != "https"))
        return quoted + " is neither http:// nor https://";
    for (const char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F)
            return quoted + " holds a space or a control character";
    if (text.find('?') != std::string_view::npos) return quoted + " holds a query ('?')";
    if (text.find('#') != std::string_view::npos) return quoted + " holds a fragment ('#')";
    const std::string_view rest = text.substr(scheme.size() + 3);
    const std::string_view authority = rest.substr(0, rest.find('/'));
    const std::string_view path = rest.substr(authority.size());
    if (authority.find('@') != std::string_view::npos) return quoted + " holds a user name";
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 host holds colons itself, so its port is sought only after the bracket: [::1]:8080
    // gives the host [::1] and the port 8080.
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return quoted + " has an unclosed '['";
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') return quoted + " has something after its ']'";
            port = host.substr(close + 2);
            if (port.empty()) return quoted + " has an empty port";
        }
        host = host.substr(0, close + 1);
        if (host.size() == 2) return quoted + " names no host";
    } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
        if (port.empty()) return quoted + " has an empty port";
    }
    if (host.empty()) return quoted + " names no host";
    if (!port.empty() && !port_ok(port)) return quoted + " has a port outside 1 to 65535";
    std::string_view kept_path = path;
    // Run paths begin with a slash, so a trailing one here would double it.
    while (kept_path.ends_with('/'))
        kept_path.remove_suffix(1);
    std::string made = scheme + "://" + std::string(authority) + std::string(kept_path);
    // Tested with the longest run path added, so a URL accepted here fits for every run.
    if (!label_url_fits(made + std::string(longest_run_path)))
        return quoted + " is too long for a run's URL to fit the label's QR code";
    url = std::move(made);
    return "";
}

std::string default_public_url(std::string_view scheme, const std::string& listen_host, int port,
                               const std::string& host_name) {
    std::string host = listen_host;
    // A wildcard address says where to listen and is nothing a browser could open, so the host
    // name takes its place.
    if (host == "0.0.0.0" || host == "::" || host.empty()) host = host_name;
    // A colon here means an IPv6 address, which needs brackets to keep it apart from the port.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return std::string(scheme) + "://" + host + ":" + std::to_string(port);
}
