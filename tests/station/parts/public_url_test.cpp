// The station's public URL: what --public-url keeps of a good one, and the default made from the
// listen address (the refusals are the end-to-end tests').
#include <gtest/gtest.h>

#include "public_url.h"

namespace {
// Checks two functions by table and by single calls: read_public_url, which returns an error text
// and writes the kept URL through its second argument, and default_public_url, which builds a URL
// from scheme, listen address, port and host name. An empty return means the URL was taken.
struct kept_url {
    std::string given;
    std::string kept;
};
}  // namespace

TEST(public_url, keeps_a_good_url_with_its_trailing_slashes_dropped) {
    // The scheme is put in lower case while the host keeps its capitals, and several trailing
    // slashes go at once: "/bench//" becomes "/bench".
    const std::vector<kept_url> table{
        {"http://station.example", "http://station.example"},
        {"https://station.example/", "https://station.example"},
        {"HTTPS://Line-3.example:8443/bench//", "https://Line-3.example:8443/bench"},
        {"http://10.0.0.7:8780/a/b", "http://10.0.0.7:8780/a/b"},
        {"http://[fe80::1]:8780/", "http://[fe80::1]:8780"},
        {"http://[::1]", "http://[::1]"},
    };
    for (const kept_url& one : table) {
        // Filled beforehand, so a call that reports success without writing the URL fails the next
        // check.
        std::string url = "unchanged";
        EXPECT_EQ(read_public_url(one.given, url), "") << one.given;
        EXPECT_EQ(url, one.kept) << one.given;
    }
    // A refused URL must leave the caller's string as it was.
    std::string url = "unchanged";
    EXPECT_NE(read_public_url("http://station.example/?x", url), "");
    EXPECT_EQ(url, "unchanged");
}

TEST(public_url, defaults_to_the_listen_address_or_the_host_name_for_every_address) {
    EXPECT_EQ(default_public_url("http", "127.0.0.1", 8780, "bench-7"), "http://127.0.0.1:8780");
    EXPECT_EQ(default_public_url("https", "10.1.2.3", 443, "bench-7"), "https://10.1.2.3:443");
    EXPECT_EQ(default_public_url("http", "::1", 8780, "bench-7"), "http://[::1]:8780");
    EXPECT_EQ(default_public_url("http", "0.0.0.0", 8780, "bench-7"), "http://bench-7:8780");
    EXPECT_EQ(default_public_url("https", "::", 9000, "bench-7"), "https://bench-7:9000");
}
