#include "webhook_options.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string_view>

namespace {

constexpr std::string_view url_option = "--webhook";
constexpr std::string_view secret_option = "--webhook-secret-file";
constexpr std::string_view ca_option = "--webhook-ca";

// The usage's column for the help text, as the station's own lines have it.
constexpr std::size_t usage_text_column = 26;

std::string usage_line(std::string left, std::string_view help) {
    left.resize(std::max(left.size() + 1, usage_text_column), ' ');
    return left + std::string(help) + "\n";
}

// A file option's value; a second, different one is refused, as for the station's options.
std::string take_once(std::string_view option, const char* value, std::string& into) {
    if (!into.empty() && into != value)
        return "option '" + std::string(option) + "' given twice with different values";
    into = value;
    return "";
}

}  // namespace

std::string webhook_usage() {
    return usage_line("  --webhook URL",
                      "POST each finished run to URL as JSON, signed (repeatable; http:// or "
                      "https://)") +
           usage_line("  --webhook-secret-file FILE",
                      "the secret the webhooks' signatures are made with (needed with --webhook)") +
           usage_line("  --webhook-ca FILE",
                      "trust this CA (PEM) for https:// webhooks instead of the system's");
}

std::string take_webhook_options(std::vector<char*>& arguments, webhook_options& options) {
    std::vector<char*> others;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view word = arguments[i];
        if (word != url_option && word != secret_option && word != ca_option) {
            others.push_back(arguments[i]);
            continue;
        }
        const std::string_view value_name = word == url_option ? "URL" : "FILE";
        if (i + 1 == arguments.size() || arguments[i + 1][0] == '\0')
            return "option '" + std::string(word) + "' needs a value (" + std::string(value_name) +
                   ")" + (i + 1 == arguments.size() ? "" : ", not an empty word");
        const char* value = arguments[++i];
        std::string mistake;
        if (word == url_option) {
            if (std::find(options.urls.begin(), options.urls.end(), value) == options.urls.end())
                options.urls.emplace_back(value);
        } else if (word == secret_option) {
            mistake = take_once(word, value, options.secret_file);
        } else {
            mistake = take_once(word, value, options.ca_file);
        }
        if (!mistake.empty()) return mistake;
    }
    arguments = std::move(others);
    return "";
}

std::string read_webhook_url(const std::string& url, webhook_receiver& receiver) {
    const std::string refused = "webhook URL '" + url + "' ";
    std::string_view rest = url;
    bool https = false;
    if (rest.starts_with("https://")) {
        https = true;
        rest.remove_prefix(8);
    } else if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else {
        return refused + "is neither http:// nor https://";
    }
    const std::size_t path_at = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, path_at);
    std::string path(path_at == std::string_view::npos ? "" : rest.substr(path_at));
    if (const std::size_t fragment = path.find('#'); fragment != std::string::npos)
        path.erase(fragment);
    if (path.empty() || path.front() == '?') path.insert(0, "/");
    if (authority.find('@') != std::string_view::npos)
        return refused + "holds a user name: give the secret in --webhook-secret-file";
    std::string_view host = authority;
    std::string_view port;
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return refused + "has an unclosed '['";
        port = host.substr(close + 1);
        host = host.substr(0, close + 1);
        if (!port.empty() && !port.starts_with(':')) return refused + "has no port after ']'";
        if (!port.empty()) port.remove_prefix(1);
    } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.empty() || host == "[]") return refused + "names no host";
    if (authority.find(':') != std::string_view::npos && !host.starts_with('[') && port.empty())
        return refused + "has an empty port";
    if (!port.empty()) {
        if (port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return refused + "has a port that is no number";
        const int number = std::stoi(std::string(port));
        if (number < 1 || number > 65535) return refused + "has a port outside 1 to 65535";
    }
    receiver.url = url;
    receiver.https = https;
    receiver.origin = (https ? "https://" : "http://") + std::string(authority);
    receiver.path = std::move(path);
    return "";
}

std::string load_webhook_settings(const webhook_options& options, webhook_settings& settings) {
    settings = webhook_settings{};
    if (options.urls.empty()) {
        if (!options.secret_file.empty() || !options.ca_file.empty())
            return "options '--webhook-secret-file' and '--webhook-ca' need '--webhook'";
        return "";
    }
    if (options.secret_file.empty()) return "option '--webhook' needs '--webhook-secret-file'";
    for (const std::string& url : options.urls) {
        webhook_receiver receiver;
        if (std::string mistake = read_webhook_url(url, receiver); !mistake.empty()) return mistake;
        settings.receivers.push_back(std::move(receiver));
    }
    std::ifstream file(options.secret_file, std::ios::binary);
    if (!file) return "cannot read the webhook secret file '" + options.secret_file + "'";
    std::string secret((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return "cannot read the webhook secret file '" + options.secret_file + "'";
    // A file written by `echo` ends in a newline that is no part of the secret.
    if (secret.ends_with('\n')) secret.pop_back();
    if (secret.ends_with('\r')) secret.pop_back();
    if (secret.empty()) return "the webhook secret file '" + options.secret_file + "' is empty";
    settings.secret = std::move(secret);
    if (!options.ca_file.empty()) {
        if (!std::ifstream(options.ca_file))
            return "cannot read the webhook CA file '" + options.ca_file + "'";
        settings.ca_file = options.ca_file;
    }
    return "";
}

std::string receiver_label(const std::string& url) {
    return url.substr(0, url.find_first_of("?#"));
}
