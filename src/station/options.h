// The station's command line: its settings, read by the project's option rule (base.h).
#pragma once
#include <span>
#include <string>

#include "base.h"
#include "webhook_options.h"

struct station_options {
    bool help = false;
    bool version = false;
    std::string listen = "127.0.0.1:8780";  // loopback only unless said otherwise
    std::string db;                         // "" for SQLite in the data folder
    std::string data;                       // "" for $STATE_DIRECTORY or ./flashlink-station-data
    std::string firmware;                   // a job to start with
    bool auto_mode = false;
    std::string station;  // "" for the host name
    std::string token_file;
    std::string users;      // "" for no sign-in
    std::string flashlink;  // "" for the one beside the station, else PATH
    std::string tls_cert;
    std::string tls_key;
    bool keep_traces = false;
    std::string step_timeout = "600";  // seconds each step of a run may take
    std::string come_back = "30";      // seconds a unit under an order has to come back after Rbt
    std::string allow_hosts;           // more host names the station answers to, comma-separated
    webhook_options webhooks;          // --webhook, --webhook-secret-file, --webhook-ca
    std::string public_url;  // "" for the listen address; checked, its trailing slashes dropped
};

using station_option_row = option_row_of<station_options>;

// Reads the command line (argv without the program's name): "" or the mistake in one line.
std::string read_station_options(std::span<char* const> arguments, station_options& options);

// The usage text, for --help (standard output) and after a mistake (standard error).
std::string station_usage();
