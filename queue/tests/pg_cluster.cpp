/*
 * Builds and runs a throwaway PostgreSQL server for tests. Create goes through BinDir, the
 * folders, initdb run through RunBounded, the written pg_hba.conf and postgresql.conf, then Start,
 * and ends with the role, database and queue made through Admin and InitQueue. Start and WaitReady
 * must come after Create, because Create sets bin_, data_, log_ and port_; later restarts reuse
 * that port because the settings are written once. Each client connection, including the readiness
 * ping, is opened on a thread that has entered options_.netns through InNetns, so its socket lives
 * where the server listens. Stopping sends a signal to the server's pid and polls until it has
 * ended; the destructor falls back to SIGKILL.
 */
#include "pg_cluster.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "net_support.h"
#include "netns_lab.h"
#include "sandock/queue/connection.h"
#include "sandock/queue/schema.h"

namespace sandock::test {

namespace {

// The same uid/gid that AsServerUser passes to setpriv as the literal 65534; the two must stay
// equal or initdb, running as that user, cannot write into the folder.
constexpr uid_t kNobody = 65534;

using Clock = std::chrono::steady_clock;

// Gives the folder (and what initdb will make in it) to the unprivileged server user.
bool ChownTree(const std::string& path, uid_t uid, gid_t gid) {
    // The top folder is changed with chown and everything below it with lchown, so a link inside
    // the tree has its own owner changed, never its target's. The first failure, or a failed step
    // of the iteration (ec set), returns false.
    if (::chown(path.c_str(), uid, gid) != 0) return false;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (::lchown(it->path().c_str(), uid, gid) != 0) return false;
    }
    return !ec;
}

}  // namespace

// Stdout is captured only when output is given and is otherwise sent to null. The loop polls
// stdout in 50 ms slices, or sleeps 20 ms once stdout is closed, so the deadline is checked even
// while the child prints nothing.
bool RunBounded(const std::vector<std::string>& argv, int seconds, std::string* output) {
    SpawnOptions options;
    options.captureStdout = output != nullptr;
    options.nullStdout = output == nullptr;
    options.newProcessGroup = true;
    auto child = Spawn(argv, options);
    if (!child) return false;
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    int fd = child->stdoutFd();
    // With O_NONBLOCK a read that finds nothing returns -1, which the loop ignores before polling
    // again, instead of blocking past the deadline.
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    for (;;) {
        if (fd >= 0) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 50) > 0) {
                char buf[4096];
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0) output->append(buf, static_cast<size_t>(n));
                // End of file: stdout is closed and no longer polled. The loop leaves only when
                // stdout is closed and the child has also ended, so the output is complete before
                // the status is read.
                if (n == 0) {
                    child->CloseStdout();
                    fd = -1;
                }
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (fd < 0 && !child->running()) break;
        if (Clock::now() > deadline) {
            child->Kill(SIGKILL);
            (void)child->Wait();
            return false;
        }
    }
    // A child killed by a signal or exiting with any nonzero status counts as a failure, like a
    // missing status.
    auto status = child->ReapedStatus();
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Any nonempty $SANDOCK_PG_BIN wins without being checked. Otherwise the subfolder whose name has
// the highest leading number wins, for example "16" over "14", but only if its bin holds both an
// executable initdb and an executable postgres.
std::string PgCluster::BinDir() {
    if (const char* env = std::getenv("SANDOCK_PG_BIN"); env && *env) return env;
    std::string best;
    int bestVersion = -1;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/usr/lib/postgresql", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        // atoi gives 0 for a name without leading digits, which still beats the starting -1, so
        // such a folder is chosen only when no numbered one qualifies.
        int version = std::atoi(name.c_str());
        std::string bin = it->path().string() + "/bin";
        if (version > bestVersion && ::access((bin + "/initdb").c_str(), X_OK) == 0 &&
            ::access((bin + "/postgres").c_str(), X_OK) == 0) {
            best = bin;
            bestVersion = version;
        }
    }
    return best;
}

PgCluster::PgCluster(PgClusterOptions options) : options_(std::move(options)) {}

// A fast shutdown comes first; if the server still runs afterwards it is killed and reaped so that
// no server outlives the object.
PgCluster::~PgCluster() {
    if (server_ && server_->running()) (void)Stop();
    if (server_ && server_->running()) {
        server_->Kill(SIGKILL);
        (void)server_->Wait();
    }
}

// Example, as root with netns "srv": ip netns exec srv setpriv --reuid=65534 --regid=65534
// --clear-groups postgres -D … Without root the setpriv part is left out and the program runs as
// the test's own user.
std::vector<std::string> PgCluster::AsServerUser(std::vector<std::string> argv) const {
    std::vector<std::string> out;
    if (!options_.netns.empty()) out = {"ip", "netns", "exec", options_.netns};
    if (::geteuid() == 0) {
        for (const char* a : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"})
            out.push_back(a);
    }
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// Any step that fails sets error_ and returns false at once; the temporary folder is left as the
// step left it.
bool PgCluster::Create() {
    bin_ = BinDir();
    if (bin_.empty()) {
        error_ = "PostgreSQL server programs not found (install the package postgresql)";
        return false;
    }
    data_ = dir_.path() + "data";
    socketDir_ = dir_.path() + "sock";
    log_ = dir_.path() + "server.log";
    // The socket folder is made before ChownTree runs, so it is handed to the server user together
    // with the rest of the cluster folder.
    if (::mkdir(socketDir_.c_str(), 0700) != 0) {
        error_ = "cannot make the socket folder";
        return false;
    }
    // Only root needs this: initdb runs as nobody then, and must be able to create the data folder
    // inside dir_.
    if (::geteuid() == 0 && !ChownTree(dir_.fsPath().string(), kNobody, kNobody)) {
        error_ = "cannot give the cluster folder to nobody";
        return false;
    }
    std::string out;
    // The output is captured so that a failed initdb shows its messages in error_; the 180 s limit
    // stops a stuck initdb from hanging the test.
    if (!RunBounded(AsServerUser({bin_ + "/initdb", "-D", data_, "-U", "postgres", "-A", "trust", "-E",
                                  "UTF8", "--no-locale", "--no-sync", "--no-instructions"}),
                    180, &out)) {
        error_ = "initdb failed: " + out;
        return false;
    }
    // PostgreSQL uses the first pg_hba.conf line that matches, so hbaLines placed ahead of the
    // catch-all host lines decide for the roles and addresses they name over TCP.
    std::string hba = "local all all trust\n";
    for (const auto& line : options_.hbaLines) hba += line + "\n";
    hba += "host all all 0.0.0.0/0 trust\nhost all all ::/0 trust\n";
    if (!WriteFile(data_ + "/pg_hba.conf", hba)) {
        error_ = "cannot write pg_hba.conf";
        return false;
    }
    // The port is taken once here and written into postgresql.conf, so Start after a Stop listens
    // on the same port.
    port_ = worker::FreePort();
    // A test cluster: no durability work beyond what a crash of the server (not of the machine) needs.
    std::string conf = "port = " + std::to_string(port_) + "\nlisten_addresses = '" + options_.listen +
                       "'\nunix_socket_directories = '" + socketDir_ +
                       "'\nfsync = off\nsynchronous_commit = off\nfull_page_writes = off\nmax_connections = "
                       "200\nshared_buffers = 32MB\nlogging_collector = off\n";
    // initdb's own settings are kept and ours are appended; PostgreSQL takes the last value of a
    // repeated setting, so these win.
    std::string existing = ReadFile(data_ + "/postgresql.conf");
    if (!WriteFile(data_ + "/postgresql.conf", existing + "\n" + conf)) {
        error_ = "cannot write postgresql.conf";
        return false;
    }
    if (!Start()) return false;
    // Made as the superuser postgres over TCP; the queue schema itself is made later by the role
    // sandock in InitQueue.
    if (!Admin("CREATE ROLE sandock LOGIN") || !Admin("CREATE DATABASE sandock OWNER sandock")) return false;
    return !options_.initQueue || InitQueue();
}

// Roles belong to the whole cluster, not to one database, so the IF NOT EXISTS checks let this run
// again for every fresh database without failing on roles made before.
bool PgCluster::InitQueue(const std::string& database) {
    // As docs/scale-out.md sets it up: a superuser makes the group roles, the owner the schema.
    if (!Admin("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'sandock_worker') THEN "
               "CREATE ROLE sandock_worker NOLOGIN; CREATE ROLE sandock_collector NOLOGIN; "
               "CREATE ROLE sandock_submitter NOLOGIN; END IF; IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE "
               "rolname = 'sandock_web') THEN CREATE ROLE sandock_web NOLOGIN; END IF; END $$"))
        return false;
    std::string error;
    // Succeeds only if the owner could do everything itself: a report that still lists statements
    // only a superuser may run counts as failure.
    bool ok = WithConnection("sandock", database, [&](queue::Connection& conn) {
        queue::InitReport report;
        return conn.TryConnect(&error) && queue::InitSchema(conn, &report, &error) &&
               report.superuserStatements.empty();
    });
    if (!ok) {
        error_ = "the queue's schema could not be made: " + error;
        return false;
    }
    // The cluster commits without waiting for the disk: a test that stops the server at once must not
    // lose the schema with it.
    return Admin("CHECKPOINT");
}

// A running server is left alone and true is returned.
bool PgCluster::Start() {
    if (server_ && server_->running()) return true;
    SpawnOptions options;
    options.nullStdout = true;
    // The server's own log goes to a file through its -r option; stdout/stderr are discarded.
    auto server = Spawn(AsServerUser({bin_ + "/postgres", "-D", data_, "-r", log_}), options);
    if (!server) {
        error_ = "postgres could not be started: " + server.cause();
        return false;
    }
    // The Child replaces any earlier one, so pid() and the stop methods act on the newest server.
    server_.emplace(*std::move(server));
    return WaitReady(120);
}

// Whether the server is still alive is checked before each ping, so a server that dies during
// start-up is reported with its log instead of after the full wait. Each ping is bounded by
// connect_timeout=5 and attempts are spaced by 100 ms.
bool PgCluster::WaitReady(int seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::string conninfo = "host=" + options_.connectHost + " port=" + std::to_string(port_) +
                           " user=postgres dbname=postgres connect_timeout=5";
    while (Clock::now() < deadline) {
        if (!server_->running()) {
            error_ = "the server ended during start-up: " + LogText();
            return false;
        }
        PGPing ping = PQPING_NO_RESPONSE;
        InNetns(options_.netns, [&] { ping = PQping(conninfo.c_str()); });
        if (ping == PQPING_OK) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error_ = "the server did not answer within " + std::to_string(seconds) + " s";
    return false;
}

// Returns true at once when there is no server. Otherwise it polls every 50 ms for up to 120 s; on
// timeout it kills with SIGKILL, reaps the server, and returns false with error_ set.
bool PgCluster::StopWith(int signal) {
    if (!server_ || !server_->running()) return true;
    // The pid is the postmaster itself (setpriv and ip netns exec replace themselves).
    ::kill(server_->pid(), signal);
    auto deadline = Clock::now() + std::chrono::seconds(120);
    while (server_->running()) {
        if (Clock::now() > deadline) {
            server_->Kill(SIGKILL);
            (void)server_->Wait();
            error_ = "the server did not stop in time";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool PgCluster::Stop() {
    return StopWith(SIGINT);
}

bool PgCluster::StopImmediate() {
    return StopWith(SIGQUIT);
}

bool PgCluster::running() {
    return server_ && server_->running();
}

std::string PgCluster::Uri(const std::string& user, const std::string& query) const {
    return "postgresql://" + user + "@" + options_.connectHost + ":" + std::to_string(port_) + "/sandock" +
           query;
}

std::string PgCluster::AdminUri() const {
    return "postgresql://postgres@" + options_.connectHost + ":" + std::to_string(port_) + "/postgres";
}

// Only a URI that fails to parse sets error_ here; when use fails, recording why is left to the
// caller. The connection is made, used and destroyed on the namespace thread.
bool PgCluster::WithConnection(const std::string& user, const std::string& database,
                               const std::function<bool(queue::Connection&)>& use) {
    std::string error;
    auto target = queue::ParseQueueUri(
        "postgresql://" + user + "@" + options_.connectHost + ":" + std::to_string(port_) + "/" + database,
        &error);
    if (!target) {
        error_ = error;
        return false;
    }
    bool ok = false;
    InNetns(options_.netns, [&] {
        queue::Connection conn(*target, {});
        ok = use(conn);
    });
    return ok;
}

// The connection's own message is kept in error_ behind a fixed prefix.
bool PgCluster::Admin(const std::string& sql, const std::string& database) {
    std::string error;
    if (!WithConnection("postgres", database,
                        [&](queue::Connection& conn) { return conn.ExecScript(sql, &error); })) {
        error_ = "admin statement failed: " + error;
        return false;
    }
    return true;
}

std::string PgCluster::LogText() const {
    return ReadFile(log_);
}

}  // namespace sandock::test
