// flashlink_station: the entry. Reads the command line, opens the data folder, the record and the
// job, starts the bus watcher and the HTTP API, and on SIGINT or SIGTERM stops every run at its
// next safe point, records it as stopped, and exits 0.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "auth.h"
#include "base.h"
#include "build_config.h"
#include "bus.h"
#include "data_lock.h"
#include "events.h"
#include "heartbeat.h"
#include "http.h"
#include "job.h"
#include "options.h"
#include "public_url.h"
#include "record.h"
#include "record_outbox.h"
#include "runs.h"
#include "stderr_text.h"
#include "webhook_worker.h"

namespace {
constexpr std::string_view program = "flashlink_station";

// One write a line: the station's threads say things at once, and a line written piece by piece
// could be cut by another's.
void tell(const std::string& text) {
    std::cerr << std::string(program) + ": " + text + "\n" << std::flush;
}

[[noreturn]] void mistake(const std::string& text) {
    std::cerr << std::string(program) + ": " + text + "\n" + station_usage() << std::flush;
    std::exit(2);
}

// A line of a room below, which may hold a unit's or a request's text: escaped, one line.
void say(const std::string& line) {
    tell(stderr_text(line));
}

[[noreturn]] void cannot_start(const std::string& text) {
    tell(text);
    std::exit(1);
}

struct listen_address {
    std::string host;
    int port = 0;
};

std::optional<listen_address> read_listen(const std::string& text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    listen_address address;
    address.host = text.substr(0, colon);
    if (address.host.size() > 2 && address.host.front() == '[' && address.host.back() == ']')
        address.host = address.host.substr(1, address.host.size() - 2);
    const std::string port = text.substr(colon + 1);
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), address.port);
    if (error != std::errc() || end != port.data() + port.size() || port.empty() ||
        address.port < 0 || address.port > 65535)
        return std::nullopt;
    return address;
}

std::filesystem::path data_folder(const std::string& given) {
    std::string folder = given;
    if (folder.empty()) {
        // systemd's StateDirectory= may name several folders, separated by colons: the first.
        const char* state = std::getenv("STATE_DIRECTORY");
        folder = state != nullptr && *state != '\0'
                     ? std::string(state).substr(0, std::string(state).find(':'))
                     : "flashlink-station-data";
    }
    return std::filesystem::absolute(folder);
}

// HTTPS with the certificate chain and key (PEM) in these files; a file that can't be read, or
// that holds no certificate or no key of that certificate, is refused with OpenSSL's reason.
void use_tls(http_server& server, const std::string& cert, const std::string& key) {
    const auto readable = [](const std::string& path) {
        std::error_code ignored;
        return std::ifstream(path) && !std::filesystem::is_directory(path, ignored);
    };
    if (!readable(cert)) mistake("cannot read the TLS certificate " + cert);
    if (!readable(key)) mistake("cannot read the TLS key " + key);
    if (const checked used = server.use_tls(cert, key); !used)
        mistake("cannot use " + cert + " and " + key + " as a TLS certificate and its key" +
                (used.reason().empty() ? std::string() : ": " + used.reason()));
}

// A count from the environment variable `name`, for tests that lower a limit; `fallback` when
// it is not set or no count above 0.
std::size_t count_from_environment(const char* name, std::size_t fallback) {
    const char* given = std::getenv(name);
    if (given == nullptr) return fallback;
    std::size_t value = 0;
    const std::string_view text(given);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value > 0 ? value : fallback;
}

// The server's limits; the numbers of event streams and of connections may be lowered for a
// test by FLASHLINK_STATION_MAX_EVENT_STREAMS and FLASHLINK_STATION_MAX_CONNECTIONS.
http_limits server_limits() {
    http_limits limits;
    limits.max_body_bytes = max_firmware_bytes;
    limits.max_event_streams =
        count_from_environment("FLASHLINK_STATION_MAX_EVENT_STREAMS", limits.max_event_streams);
    limits.max_connections =
        count_from_environment("FLASHLINK_STATION_MAX_CONNECTIONS", limits.max_connections);
    return limits;
}

std::string host_name() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "station";
    return name.data();
}
}  // namespace

int main(int argc, char** argv) {
    if (const auto status = run_station_command(argc, argv, data_folder(""))) return *status;
    // SIGINT and SIGTERM are taken by sigwait below, on the main thread; every thread started
    // from here on inherits the mask. A child that stopped reading must not end the station.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // SIGHUP reads the users file again, on the same thread.
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // The units' serial numbers beyond ASCII are read through the locale: none in "C".
    use_wide_text_locale();

    station_options options;
    const std::span<char* const> arguments(argv + (argc > 0 ? 1 : 0),
                                           argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
    if (const std::string problem = read_station_options(arguments, options); !problem.empty())
        mistake(problem);
    if (options.help) {
        std::cout << station_usage() << std::flush;
        return 0;
    }
    if (options.version) {
        std::cout << program << " " << program_version << std::endl;
        return 0;
    }
    const std::optional<listen_address> listen = read_listen(options.listen);
    if (!listen) mistake("--listen takes ADDR:PORT, e.g. 127.0.0.1:8780");
    if (!is_loopback(listen->host) && options.token_file.empty() && options.users.empty())
        mistake("listening on " + listen->host +
                " reaches beyond this machine: give --token-file or --users, or listen on "
                "127.0.0.1");
    std::int64_t step_seconds = 0;
    {
        const std::string& text = options.step_timeout;
        const auto [end, error] =
            std::from_chars(text.data(), text.data() + text.size(), step_seconds);
        if (error != std::errc() || end != text.data() + text.size() || step_seconds < 1 ||
            step_seconds > 86400)
            mistake("--step-timeout takes a number of seconds, 1 to 86400");
    }
    // Seconds with up to one decimal: tests take a short time limit.
    std::int64_t come_back_ms = 0;
    {
        const std::string& text = options.come_back;
        const std::size_t dot = text.find('.');
        const std::string whole = text.substr(0, dot);
        const std::string tenth = dot == std::string::npos ? "0" : text.substr(dot + 1);
        std::int64_t seconds = -1;
        const auto [end, error] =
            std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
        const bool tenth_ok = tenth.size() == 1 && tenth[0] >= '0' && tenth[0] <= '9';
        if (error != std::errc() || end != whole.data() + whole.size() || whole.empty() ||
            !tenth_ok || seconds > 3600)
            mistake("--come-back takes a number of seconds, 0.1 to 3600");
        come_back_ms = seconds * 1000 + (tenth[0] - '0') * 100;
        if (come_back_ms < 100) mistake("--come-back takes a number of seconds, 0.1 to 3600");
    }
    access_rules access;
    access.scheme = options.tls_cert.empty() ? "http" : "https";
    if (std::string error; !options.token_file.empty() &&
                           !read_machine_tokens(options.token_file, access.tokens, error))
        mistake(error);
    user_directory users;
    if (std::string error; !options.users.empty() && !users.load(options.users, error))
        mistake(error);
    webhook_settings webhooks;
    if (const std::string problem = load_webhook_settings(options.webhooks, webhooks);
        !problem.empty())
        mistake(problem);
    const std::string flashlink = find_program(options.flashlink, "flashlink");
    if (flashlink.empty())
        mistake(options.flashlink.empty() ? "flashlink is neither beside this program nor on PATH"
                                          : "cannot run " + options.flashlink);
    const std::string station = options.station.empty() ? host_name() : options.station;
    // The certificate and its key are read before anything is made: files that can't serve are
    // a mistake of the command line.
    event_hub events;
    http_server server(server_limits(), events);
    if (!options.tls_cert.empty()) use_tls(server, options.tls_cert, options.tls_key);

    const std::filesystem::path data = data_folder(options.data);
    const std::filesystem::path traces = data / "traces";
    std::error_code failure;
    std::filesystem::create_directories(traces, failure);
    if (failure) cannot_start("cannot create " + traces.string() + ": " + failure.message());
    // Before the job or the record is touched: a second station on the folder changes nothing.
    const result<owned_fd> data_lock = lock_data_folder(data);
    if (!data_lock) cannot_start(data_lock.reason());
    firmware_store firmware(data / "firmware");
    if (const checked opened = firmware.open(); !opened) cannot_start(opened.reason());
    if (!options.firmware.empty()) {
        std::ifstream in(options.firmware, std::ios::binary);
        if (!in) mistake("cannot read " + options.firmware);
        std::stringstream bytes;
        bytes << in.rdbuf();
        const firmware_check check = check_firmware(
            bytes.str(), std::filesystem::path(options.firmware).filename().string());
        if (!check.job) mistake(options.firmware + ": " + check.error);
        if (const checked stored = firmware.install(*check.job, bytes.str()); !stored)
            cannot_start(stored.reason());
    } else if (const std::string refusal = firmware.refusal(); !refusal.empty()) {
        say(refusal);
    }
    // The session's counts start here; rows this station left running are no part of them.
    const std::string started_at = utc_now_iso();
    // What befalls the record's writes later (a file that refuses them) is told on stderr.
    result<std::unique_ptr<record_store>> opened = open_record(options.db, data, station, say);
    if (!opened) cannot_start("cannot open the record: " + opened.reason());
    const std::unique_ptr<record_store> record = std::move(*opened);
    // The deliveries a previous start left waiting go first; each run that ends adds its own and
    // wakes the workers.
    std::optional<record_outbox> outbox;
    std::optional<webhook_worker> deliveries;
    if (!webhooks.receivers.empty()) {
        outbox.emplace(*record);
        deliveries.emplace(*outbox, webhooks, say);
        record->deliver_to(options.webhooks.urls, [&deliveries] { deliveries->wake(); });
    }
    complete_interrupted_runs(*record, station, traces);
    order_files order_folder(data);
    if (std::string error; !order_folder.open(error)) cannot_start(error);
    std::string orders_error;
    const std::unique_ptr<order_store> orders = open_order_store(options.db, data, orders_error);
    if (!orders) cannot_start("cannot open the record's work orders: " + orders_error);
    station_audit audit;
    std::string audit_error;
    const std::unique_ptr<audit_trail> trail =
        open_station_audit_trail(options.db, data, station, audit_error);
    if (!trail) tell("the audit trail can't be opened, no change is written to it: " + audit_error);
    audit.trail = trail.get();
    const auto station_event = [](std::string_view action) {
        audit_event event;
        event.action = action;
        event.detail = {{"version", program_version}};
        return event;
    };
    // The start is in the trail before the station answers anyone; later entries go through the
    // writer, off the requests' way.
    bool start_written = false;
    if (std::string error; audit.trail != nullptr) {
        audit_entry written;
        start_written = audit.trail->append(station_event("station_start"), written, error);
    }
    audit_writer audit_entries(trail.get(), audit.mutex, say);
    audit.writer = &audit_entries;
    // A start the trail refused (its server away with nothing in the spool to chain on) waits in
    // the writer's memory, ahead of every later entry, until the trail takes it.
    if (audit.trail != nullptr && !start_written)
        audit_entries.submit(station_event("station_start"));

    units_settings settings{station,
                            flashlink,
                            traces,
                            options.keep_traces,
                            std::chrono::seconds(step_seconds),
                            std::chrono::milliseconds(come_back_ms),
                            say};
    units unit_table(settings, *record, firmware, events, {orders.get(), &order_folder});
    unit_table.set_auto(options.auto_mode);

    const result<int> bound = server.listen(listen->host, listen->port);
    if (!bound) cannot_start("cannot listen on " + options.listen + ": " + bound.reason());
    const int port = *bound;
    access.hosts = host_names(listen->host, options.allow_hosts);
    access.port = port;

    api_context context;
    context.station = station;
    context.version = program_version;
    context.started_at = started_at;
    context.traces = traces;
    context.access = access;
    context.record = record.get();
    context.firmware = &firmware;
    context.unit_table = &unit_table;
    context.orders = orders.get();
    context.order_folder = &order_folder;
    context.events = &events;
    std::optional<session_table> sessions;
    if (!options.users.empty()) {
        sessions.emplace(users, station_auth_clock());
        context.users = &users;
        context.sessions = &*sessions;
    }
    context.audit = &audit;
    context.tls = !options.tls_cert.empty();
    context.webhooks = !webhooks.receivers.empty();
    context.public_url = !options.public_url.empty()
                             ? options.public_url
                             : default_public_url(access.scheme, listen->host, port, host_name());

    const std::string shown_host =
        listen->host.find(':') != std::string::npos ? "[" + listen->host + "]" : listen->host;
    std::cout << "listening on " << access.scheme << "://" << shown_host << ":" << port
              << std::endl;
    server.start(api_handlers(context));
    std::optional<heartbeat> alive;
    alive.emplace(*record, station, started_at);
    std::optional<device_watcher> watcher;
    watcher.emplace([&unit_table](const std::vector<listed_device>& devices) {
        unit_table.on_listing(devices);
    });

    for (int signal_number = 0;;) {
        if (sigwait(&stop_signals, &signal_number) != 0) continue;
        if (signal_number != SIGHUP) break;
        if (options.users.empty()) continue;
        if (std::string error; !users.reload(error))
            tell(error);  // it says the table stays
        else
            tell("read " + options.users + " again: " + std::to_string(users.size()) + " users");
    }
    // Every run stops at its next safe point and is recorded as stopped; then the rest goes.
    unit_table.stop_all();
    watcher.reset();
    events.close();
    server.stop();
    alive.reset();
    // The stopped runs' deliveries wait in the outbox for the next start; an attempt in flight is
    // cut short.
    if (deliveries) {
        record->deliver_to(options.webhooks.urls, {});
        deliveries.reset();
    }
    audit_entries.submit(station_event("station_stop"));
    return 0;
}
