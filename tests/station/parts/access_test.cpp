// Which sites a request may name: the Host header (every request) and the Origin (a request that
// changes something), with or without a port, against the station's names, port and scheme.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "access.h"

namespace {
// One row of the table: the station's scheme and port, the two headers a request sends, and the
// verdict expected.
struct site_case {
    std::string what;
    std::string scheme;
    int port = 0;
    std::string host;
    // No value means the request has no Origin header, which is fine if its Host is. An empty
    // string is a header that was sent empty, and that is refused.
    std::optional<std::string> origin;
    bool accepted = false;
};

// The names are the same for every row and only scheme and port vary. The allowed name is given
// with capitals, so the row that sends bench.example:8780 passes only if names are compared
// without regard to case.
access_rules rules_for(const std::string& scheme, int port) {
    access_rules rules;
    rules.hosts = host_names("127.0.0.1", "Bench.Example, other.example");
    rules.port = port;
    rules.scheme = scheme;
    return rules;
}
}  // namespace

TEST(station_access, takes_the_hosts_and_origins_of_this_site_only) {
    const std::vector<site_case> table{
        {"Host with the port", "http", 8780, "127.0.0.1:8780", std::nullopt, true},
        {"Host and Origin of the same site", "http", 8780, "localhost:8780",
         "http://localhost:8780", true},
        {"names in any case", "http", 8780, "LOCALHOST:8780", "http://LocalHost:8780", true},
        {"an IPv6 loopback Host", "http", 8780, "[::1]:8780", std::nullopt, true},
        {"an --allow-host name", "http", 8780, "bench.example:8780", std::nullopt, true},
        {"a foreign Host", "http", 8780, "evil.example:8780", std::nullopt, false},
        {"Host on another port", "http", 8780, "localhost:8781", std::nullopt, false},
        {"Origin of another host", "http", 8780, "localhost:8780", "http://127.0.0.1:8780", false},
        {"Origin on another port", "http", 8780, "localhost:8780", "http://localhost:87801", false},
        {"Origin with a path", "http", 8780, "localhost:8780", "http://localhost:8780/", false},
        {"the null Origin", "http", 8780, "localhost:8780", "null", false},
        {"an empty Origin", "http", 8780, "localhost:8780", "", false},
        {"an empty Host", "http", 8780, "", std::nullopt, false},
        {"an empty port", "http", 8780, "localhost:", std::nullopt, false},
        {"a port with a leading zero", "http", 8780, "localhost:08780", std::nullopt, false},
        {"a port with a sign", "http", 8780, "localhost:+8780", std::nullopt, false},
        {"an IPv6 address without brackets", "http", 8780, "::1:8780", std::nullopt, false},
        // No port: the scheme's default one, taken only where the station listens on it.
        {"Host without a port, station elsewhere", "http", 8780, "localhost", std::nullopt, false},
        {"Origin without a port, station elsewhere", "http", 8780, "localhost:8780",
         "http://localhost", false},
        {"Host without a port on 80", "http", 80, "localhost", std::nullopt, true},
        {"IPv6 Host without a port on 80", "http", 80, "[::1]", std::nullopt, true},
        {"Host without, Origin with port 80", "http", 80, "localhost", "http://localhost:80", true},
        {"Host with, Origin without port 80", "http", 80, "localhost:80", "http://localhost", true},
        {"Host without a port names 80, not 443", "http", 443, "localhost", std::nullopt, false},
        {"https: Host and Origin without a port on 443", "https", 443, "localhost",
         "https://localhost", true},
        {"https: Host without a port names 443, not 80", "https", 80, "localhost", std::nullopt,
         false},
        {"https: an http Origin", "https", 443, "localhost", "http://localhost", false},
        {"https: an http Origin with the port", "https", 8443, "localhost:8443",
         "http://localhost:8443", false},
        {"https: the https Origin", "https", 8443, "localhost:8443", "https://localhost:8443",
         true},
        {"http: an https Origin", "http", 8780, "localhost:8780", "https://localhost:8780", false},
    };
    for (const site_case& one : table) {
        const access_rules rules = rules_for(one.scheme, one.port);
        // value_or gives the same empty text for a missing Origin and an empty one, so the last
        // argument is what tells them apart.
        EXPECT_EQ(same_site(rules, one.host, one.origin.value_or(""), one.origin.has_value()),
                  one.accepted)
            << one.what << ": Host '" << one.host << "', Origin '" << one.origin.value_or("(none)")
            << "', station " << one.scheme << " on " << one.port;
        // Every request's Host is held to the same rule, Origin or not.
        if (!one.origin) {
            // Rows with an Origin are left out because their verdict may come from the Origin
            // alone: "the null Origin" is refused although its Host, localhost:8780, is a good
            // one.
            EXPECT_EQ(host_accepted(rules, one.host), one.accepted)
                << one.what << ": Host '" << one.host << "'";
        }
    }
}

TEST(station_access, answers_to_its_listen_address_the_loopback_names_and_the_allowed_hosts) {
    // The list has spaces around a name, capitals and an empty item between two commas. The search
    // below compares exactly, so bench.example is found only if the name was trimmed and put in
    // lower case.
    const std::vector<std::string> named = host_names("192.0.2.7", " Bench.Example ,,other");
    for (const std::string name :
         {"192.0.2.7", "localhost", "127.0.0.1", "[::1]", "bench.example", "other"}) {
        EXPECT_NE(std::find(named.begin(), named.end(), name), named.end()) << name;
    }
    // An IPv6 listen address is given bare but looked up in brackets, the form it has in a Host
    // header.
    const std::vector<std::string> v6 = host_names("fd00::7", "");
    EXPECT_NE(std::find(v6.begin(), v6.end(), "[fd00::7]"), v6.end());
    // Listening on every address names none of them: a Host must be one of the known names.
    for (const std::string any : {"0.0.0.0", "::"}) {
        const std::vector<std::string> names = host_names(any, "");
        EXPECT_EQ(std::find(names.begin(), names.end(), any), names.end()) << any;
        // The bracketed form is checked as well, since "::" would be listed as "[::]" if it were
        // treated like any other IPv6 address.
        EXPECT_EQ(std::find(names.begin(), names.end(), "[" + any + "]"), names.end()) << any;
    }
}
