// The station's webhook options: "--webhook URL" (repeatable), "--webhook-secret-file FILE",
// "--webhook-ca FILE", and the settings they make.
#pragma once
#include <string>
#include <vector>

struct webhook_options {
    std::vector<std::string> urls;  // in the order given, each once
    std::string secret_file;
    std::string ca_file;  // "" for the system's certificate authorities
};

// A receiver's URL taken apart: what httplib's client takes ("https://host:port") and the path
// posted to ("/hooks/runs?x=1").
struct webhook_receiver {
    std::string url;  // as given
    std::string origin;
    std::string path;
    bool https = false;
};

struct webhook_settings {
    std::vector<webhook_receiver> receivers;  // none: no webhooks
    std::string secret;
    std::string ca_file;
};

// The usage lines of the three options, as the station's usage shows its own.
std::string webhook_usage();

// Takes the webhook options and their values out of `arguments` (argv without the program's
// name) into `options`, leaving every other word, in order, for the station's own options. ""
// or the mistake in one line (a value missing or empty, --webhook-secret-file or --webhook-ca
// given twice with different values).
std::string take_webhook_options(std::vector<char*>& arguments, webhook_options& options);

// A receiver from its URL: http:// or https://, a host, an optional port, a path ("/" if none).
// "" or why the URL is refused.
std::string read_webhook_url(const std::string& url, webhook_receiver& receiver);

// The settings `options` make: every URL read, the secret read from its file (one trailing
// newline dropped; refused if empty or missing), the CA file checked to be readable. "" or the
// mistake in one line. No URL needs no secret; a secret or CA file without a URL is a mistake.
std::string load_webhook_settings(const webhook_options& options, webhook_settings& settings);

// What a person is shown of a receiver: its URL without the query, which may hold a token.
std::string receiver_label(const std::string& url);
