// A throw-away PostgreSQL cluster for tests: made with initdb in a temporary folder, listening
// only on a Unix socket there, run by a non-root user (a dedicated system user when the tests
// run as root, as CI does), and removed when the object goes. The server dies with the test
// process if that is killed.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>

class pg_cluster {
public:
    pg_cluster() = default;
    pg_cluster(const pg_cluster&) = delete;
    pg_cluster& operator=(const pg_cluster&) = delete;
    ~pg_cluster();

    // The newest server's binaries folder (/usr/lib/postgresql/N/bin), or "" when there is none.
    static std::filesystem::path binaries();

    // Makes the cluster (first time) and starts the server, waiting until it answers; false with
    // `error` set (and the server's log in it) when it can't.
    bool start(std::string& error);
    // Stops the server (fast shutdown); the cluster stays for a later start.
    void stop();
    bool restart(std::string& error);
    bool running() const { return server_ > 0; }

    // A URL of the cluster's "postgres" database as its superuser; with `schema`, a connection
    // whose tables go to (and are found in) that schema.
    std::string url(const std::string& schema = "") const;

    // Runs fixed SQL as the superuser: the text of the first value of the last result (or ""),
    // false with `error` set when it fails.
    bool execute(const std::string& sql, std::string& error, std::string* value = nullptr) const;

private:
    bool make(std::string& error);
    std::filesystem::path folder_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool drop_privileges_ = false;
    pid_t server_ = -1;
};
