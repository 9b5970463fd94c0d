/*
 * Fills the station's settings from the command line and builds the usage text, both from one
 * table that ties each option to its help and to the code that stores its value. Reading goes in
 * stages: the webhook options, then the table's, then the checks that need a finished set of
 * settings. The first mistake ends it and comes back as text, with an empty string for success.
 * Values are mostly kept as the text given; main turns the listen address and the time limits into
 * numbers and refuses bad ones.
 */
#include "options.h"

#include <array>
#include <vector>

#include "public_url.h"

namespace {
constexpr std::array rows{
    station_option_row{"--help", "", "print this help and exit",
                       [](station_options& o, const char*) { o.help = true; }},
    station_option_row{"--version", "", "print the version and exit",
                       [](station_options& o, const char*) { o.version = true; }},
    station_option_row{"--listen", "ADDR:PORT",
                       "serve the API there (default 127.0.0.1:8780, loopback only; port 0 picks "
                       "one); beyond loopback only with --token-file or --users",
                       [](station_options& o, const char* v) { o.listen = v; }},
    station_option_row{"--db", "URL",
                       "the record: a postgresql:// URL, or SQLite in the data folder (default)",
                       [](station_options& o, const char* v) { o.db = v; }},
    station_option_row{"--data", "DIR",
                       "the data folder (default $STATE_DIRECTORY, else ./flashlink-station-data)",
                       [](station_options& o, const char* v) { o.data = v; }},
    station_option_row{"--firmware", "FILE", "make this Intel HEX file the job at start",
                       [](station_options& o, const char* v) { o.firmware = v; }},
    station_option_row{"--auto", "", "run every unit that appears in bootloader mode, once",
                       [](station_options& o, const char*) { o.auto_mode = true; }},
    station_option_row{"--station", "NAME",
                       "the station's name in the record (default the host name)",
                       [](station_options& o, const char* v) { o.station = v; }},
    station_option_row{
        "--token-file", "FILE",
        "machines' tokens: lines of SHA-256 (hex) [ROLE [NAME]] (a bare hash: admin)",
        [](station_options& o, const char* v) { o.token_file = v; }},
    station_option_row{"--users", "FILE",
                       "people who sign in: lines of NAME ROLE HASH (read again on SIGHUP)",
                       [](station_options& o, const char* v) { o.users = v; }},
    station_option_row{"--flashlink", "PATH",
                       "the back end to run (default the flashlink beside this program, else PATH)",
                       [](station_options& o, const char* v) { o.flashlink = v; }},
    station_option_row{"--tls-cert", "FILE", "serve HTTPS with this certificate (PEM)",
                       [](station_options& o, const char* v) { o.tls_cert = v; }},
    station_option_row{"--tls-key", "FILE", "the certificate's private key (PEM)",
                       [](station_options& o, const char* v) { o.tls_key = v; }},
    station_option_row{"--keep-traces", "", "keep the session traces of passed runs too",
                       [](station_options& o, const char*) { o.keep_traces = true; }},
    station_option_row{"--step-timeout", "SECONDS",
                       "longest time one step of a run may take (default 600)",
                       [](station_options& o, const char* v) { o.step_timeout = v; }},
    station_option_row{"--come-back", "SECONDS",
                       "how long a unit under a work order has to come back in main mode after "
                       "Rbt (default 30; tenths allowed)",
                       [](station_options& o, const char* v) { o.come_back = v; }},
    station_option_row{"--allow-host", "NAMES",
                       "more host names (comma-separated) that requests may name in Host",
                       [](station_options& o, const char* v) { o.allow_hosts = v; }},
    station_option_row{"--public-url", "BASE",
                       "the station's URL as scanners reach it, for the QR code of a run's label "
                       "(BASE/runs/ID; default the listen address)",
                       [](station_options& o, const char* v) { o.public_url = v; }},
};

constexpr std::size_t usage_text_column = 26;
}  // namespace

// On a mistake `options` may already be partly filled, so a caller should use it only after an
// empty result. main looks at help and version after that too, so a reported mistake wins over
// --help.
std::string read_station_options(std::span<char* const> arguments, station_options& options) {
    // The webhook options are their room's to read; the rest are the table's.
    std::vector<char*> words(arguments.begin(), arguments.end());
    // This has to come before the table's parser, as no row there knows a webhook option. `words`
    // is a copy of the pointers, so the caller's argument array keeps its contents.
    if (std::string mistake = take_webhook_options(words, options.webhooks); !mistake.empty())
        return mistake;
    std::vector<const char*> others;
    const std::string mistake = parse_command_line(
        std::span<char* const>(words), std::span<const station_option_row>(rows), options, others);
    if (!mistake.empty()) return mistake;
    // The station takes no positional arguments, so a single leftover word is refused, and only
    // the first is named.
    if (!others.empty()) return "unexpected argument '" + std::string(others.front()) + "'";
    // The two differ in emptiness exactly when one of them is missing. main decides on HTTPS by
    // the certificate alone and then reads both files, so it relies on this check.
    if (options.tls_cert.empty() != options.tls_key.empty())
        return "options '--tls-cert' and '--tls-key' go together";
    // `given` is a copy because the call gets options.public_url to write its result into, the
    // same string it is reading from. An empty value is skipped, and main then derives the URL
    // from the listen address.
    if (const std::string given = options.public_url; !given.empty())
        if (std::string wrong = read_public_url(given, options.public_url); !wrong.empty())
            return wrong;
    return "";
}

// The two commands are spelled out by hand since they are no rows of the table: main hands them to
// run_station_command before any option is read. The webhook options are missing from the table as
// well, so their help is appended from their own function.
std::string station_usage() {
    return "usage: flashlink_station [OPTION]...\n"
           "       flashlink_station hash-password\n"
           "       flashlink_station verify-audit [--data DIR | --db URL] [--station NAME]\n"
           "Programs every unit through its own flashlink, keeps the record and serves an HTTP "
           "API.\noptions:\n" +
           option_lines(std::span<const station_option_row>(rows), usage_text_column) +
           webhook_usage();
}
