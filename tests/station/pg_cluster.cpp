/*
 * Runs a throwaway PostgreSQL server for tests, with its data, logs and Unix socket in one scratch
 * folder. The first start has make run initdb there, then spawns postgres as a child process and
 * pings it until it answers. url leads clients to the socket, and execute opens a connection of
 * its own through it for each call. stop and restart leave the folder alone, so data outlives a
 * restart and goes only with the object. Under root, make finds a system user whose ids spawn then
 * uses for both programs.
 */
#include "pg_cluster.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "scratch_files.h"

namespace {

namespace fs = std::filesystem;

// The system user that runs the server when the tests run as root (initdb and postgres refuse
// root).
constexpr const char* server_user = "flashlink-pgtest";
constexpr auto start_timeout = std::chrono::seconds(30);

// Runs `argv` as the given user (or as this process's user), output appended to `log`. With
// `die_with_parent`, the child gets SIGQUIT (PostgreSQL's immediate shutdown) when this process
// ends. Everything the child touches is made before fork: only system calls after it.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& log, bool drop, uid_t uid,
            gid_t gid, bool die_with_parent) {
    // The pointers lead into argv's own strings, which stay in place until execv; the list must
    // end with a null pointer.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const std::string log_path = log.string();
    const pid_t parent = getpid();
    const pid_t child = fork();
    // The parent leaves here with the child's pid, or -1 when fork failed, so callers test for a
    // value above 0.
    if (child != 0) return child;
    // Groups go first and the user last: once setuid has given up root, the process may no longer
    // change its groups.
    if (drop && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
    // After the change of user, which would clear it.
    if (die_with_parent && (prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || getppid() != parent)) {
        // A parent that ended before prctl took effect would never trigger the signal, so a
        // changed parent pid ends the child here.
        _exit(126);
    }
    // Opened after the change of user, so a new log belongs to the server's user; appending keeps
    // the output of earlier starts.
    const int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) _exit(126);
    // The copies made by dup2 stay open across execv, while the two originals close with it.
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers copied
    // from the parent.
    _exit(127);
}

// Gives the raw status, to be read with WIFEXITED and its kin; a wait cut short by a signal is
// taken up again.
int wait_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

pg_cluster::~pg_cluster() {
    // The server must be gone before its files are removed.
    stop();
    if (!folder_.empty()) {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
}

fs::path pg_cluster::binaries() {
    fs::path best;
    int best_version = -1;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto bin = entry.path() / "bin";
        if (!fs::exists(bin / "initdb") || !fs::exists(bin / "postgres")) continue;
        // Compared as numbers: as text, "9" would beat "16".
        if (std::stoi(name) > best_version) {
            best_version = std::stoi(name);
            best = bin;
        }
    }
    return best;
}

bool pg_cluster::make(std::string& error) {
    const auto bin = binaries();
    if (bin.empty()) {
        error = "no PostgreSQL server binaries under /usr/lib/postgresql";
        return false;
    }
    if (geteuid() == 0) {
        drop_privileges_ = true;
        if (!getpwnam(server_user)) {
            // Two test programs may race here: whichever wins, the user then exists.
            const std::string command = std::string(
                                            "useradd --system --no-create-home --shell "
                                            "/usr/sbin/nologin ") +
                                        server_user + " >/dev/null 2>&1";
            [[maybe_unused]] const int ignored = std::system(command.c_str());
        }
        // Looked up again whatever useradd returned, since it also fails when another program has
        // just made the user.
        const passwd* user = getpwnam(server_user);
        if (!user) {
            error = std::string("cannot create the system user ") + server_user;
            return false;
        }
        uid_ = user->pw_uid;
        gid_ = user->pw_gid;
    }
    folder_ = make_scratch_folder("flashlink-pg-");
    // The server's user must own the folder, because initdb makes the data folder and its log in
    // it.
    if (folder_.empty() || (drop_privileges_ && chown(folder_.c_str(), uid_, gid_) != 0)) {
        error = "cannot make the cluster's folder";
        return false;
    }
    const auto log = folder_ / "initdb.log";
    // No fsync: a test cluster is thrown away, and initdb is most of its start-up time.
    const pid_t initdb = spawn({(bin / "initdb").string(), "-D", (folder_ / "data").string(), "-U",
                                "postgres", "-A", "trust", "-E", "UTF8", "--locale=C", "-N"},
                               log, drop_privileges_, uid_, gid_, false);
    // With -1, WIFEXITED is false, so a failed fork is reported like a failed initdb.
    const int status = initdb > 0 ? wait_status(initdb) : -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "initdb failed:\n" + file_text(log);
        return false;
    }
    return true;
}

bool pg_cluster::start(std::string& error) {
    if (running()) return true;
    if (folder_.empty() && !make(error)) return false;
    const auto log = folder_ / "postgres.log";
    // An empty listen_addresses opens no TCP port, so clusters running side by side cannot clash
    // over one; -k puts the socket into the folder.
    server_ = spawn({(binaries() / "postgres").string(), "-D", (folder_ / "data").string(), "-c",
                     "listen_addresses=", "-k", folder_.string(), "-c", "fsync=off", "-c",
                     "synchronous_commit=off", "-c", "full_page_writes=off"},
                    log, drop_privileges_, uid_, gid_, true);
    const auto deadline = std::chrono::steady_clock::now() + start_timeout;
    const std::string address = url();
    while (std::chrono::steady_clock::now() < deadline) {
        if (PQping(address.c_str()) == PQPING_OK) return true;
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the server runs and its pid once it has ended, so a
        // server that dies early ends the loop before the deadline.
        if (server_ <= 0 || waitpid(server_, &status, WNOHANG) == server_) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop();
    error = "the PostgreSQL server did not start:\n" + file_text(log);
    return false;
}

void pg_cluster::stop() {
    if (server_ <= 0) return;
    // SIGINT: fast shutdown, sessions cut, as a server that goes away under its clients.
    kill(server_, SIGINT);
    // Waiting until the process has ended lets restart open the same data folder again.
    wait_status(server_);
    server_ = -1;
}

bool pg_cluster::restart(std::string& error) {
    stop();
    return start(error);
}

// A host that begins with a slash is a socket folder to libpq. %3D is an escaped "=", so schema
// "s1" reaches the server as -csearch_path=s1.
std::string pg_cluster::url(const std::string& schema) const {
    std::string address = "postgresql:///postgres?host=" + folder_.string() + "&user=postgres";
    if (!schema.empty()) address += "&options=-csearch_path%3D" + schema;
    return address;
}

bool pg_cluster::execute(const std::string& sql, std::string& error, std::string* value) const {
    PGconn* connection = PQconnectdb(url().c_str());
    bool ok = PQstatus(connection) == CONNECTION_OK;
    if (!ok) error = PQerrorMessage(connection);
    if (ok) {
        PGresult* result = PQexec(connection, sql.c_str());
        const auto status = PQresultStatus(result);
        ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        if (!ok) error = PQresultErrorMessage(result);
        // Only the first column of the first row is handed back, as text; no rows and an SQL NULL
        // both give an empty string. On failure value keeps what it had.
        if (ok && value) {
            *value = PQntuples(result) && PQnfields(result) ? PQgetvalue(result, 0, 0) : "";
        }
        PQclear(result);
    }
    // libpq wants PQfinish even for a connection that failed.
    PQfinish(connection);
    return ok;
}
