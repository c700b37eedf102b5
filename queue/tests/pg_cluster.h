// A private PostgreSQL cluster for one test program: initdb into a temporary folder, the server started
// as an unprivileged user ("nobody" when the test runs as root) listening on 127.0.0.1 (or inside a
// network namespace the test made), waited for by connecting, and stopped by its pid. Nothing here
// touches the machine's own cluster.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sandock/process.h"
#include "sandock/queue/connection.h"
#include "test_support.h"

namespace sandock::test {

struct PgClusterOptions {
    // Addresses the server listens on (listen_addresses).
    std::string listen = "127.0.0.1";
    // The address tests connect to.
    std::string connectHost = "127.0.0.1";
    // Run the server inside this network namespace ("" = the test's own).
    std::string netns;
    // pg_hba.conf lines placed before the catch-all "trust" lines (e.g. a role that must give a password).
    std::vector<std::string> hbaLines;
    // Create() also makes the group roles and the queue's schema (what `sandock-queue QUEUE init` does).
    bool initQueue = true;
};

class PgCluster {
  public:
    explicit PgCluster(PgClusterOptions options = {});
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // initdb, start, create the database "sandock" and the role "sandock" that owns it, and (initQueue)
    // the queue in it. False with error() set.
    bool Create();
    // The group roles made by the superuser, then the queue's schema in a database by its owner "sandock".
    bool InitQueue(const std::string& database = "sandock");
    // Starts the server on the same port and waits until it answers (bounded).
    bool Start();
    // Fast shutdown (SIGINT to the postmaster) and waits for its end (bounded).
    bool Stop();
    // What "pg_ctl -m immediate stop" does: SIGQUIT to the postmaster, no checkpoint; waits for its end.
    bool StopImmediate();
    bool running();

    int port() const { return port_; }
    pid_t pid() const { return server_ ? server_->pid() : -1; }
    const std::string& error() const { return error_; }
    // postgresql://sandock@HOST:PORT/sandock (plus the query, e.g. "?sslmode=disable").
    std::string Uri(const std::string& user = "sandock", const std::string& query = "") const;
    // The superuser's address, for set-up statements.
    std::string AdminUri() const;
    // Runs statements as the superuser in a database; false with error() set.
    bool Admin(const std::string& sql, const std::string& database = "postgres");
    std::string LogText() const;

    // The folder of the PostgreSQL programs (/usr/lib/postgresql/<newest>/bin, or $SANDOCK_PG_BIN);
    // empty when PostgreSQL is not installed.
    static std::string BinDir();

  private:
    // Connects as user to a database of the cluster (inside its namespace) and hands the connection to use.
    bool WithConnection(const std::string& user, const std::string& database,
                        const std::function<bool(queue::Connection&)>& use);
    std::vector<std::string> AsServerUser(std::vector<std::string> argv) const;
    bool WaitReady(int seconds);
    bool StopWith(int signal);

    PgClusterOptions options_;
    TempDir dir_{"sandock-pg"};
    std::string bin_, data_, socketDir_, log_;
    int port_ = 0;
    std::optional<Child> server_;
    std::string error_;
};

// Runs a command (argv, no shell) and waits, with a limit; true when it ended with status 0.
bool RunBounded(const std::vector<std::string>& argv, int seconds, std::string* output = nullptr);

}  // namespace sandock::test
