// SPDX-License-Identifier: MIT
// A PostgreSQL cluster of the test's own: initdb in a temporary directory,
// the database server run as the postgres user on a Unix socket in that
// directory (and on a TCP address when asked), stopped by its own pid.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Bounds.h"
#include "Process.h"

namespace testsupport {

class PostgresCluster {
public:
    struct Options {
        // A TCP address to listen on as well, "" for the Unix socket only.
        std::string listenAddress;
        int port = 0;  // 0: a fresh one
        // Put before the server's command line, for instance to run it in a
        // network namespace ("ip", "netns", "exec", NAME).
        std::vector<std::string> launcher;
        // Whether the first start makes the database the tests use.
        bool makeDatabase = true;
    };

    // Why no cluster can be made here, or "" when one can.
    static std::string missing();

    // initdb, then start; ready() says whether the server accepts connections.
    explicit PostgresCluster(Options options);
    PostgresCluster() : PostgresCluster(Options{}) {}
    ~PostgresCluster();
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    bool ready() const { return running; }
    // A fast shutdown, then a start on the same data; each waits, bounded,
    // until the server has gone or accepts connections.
    bool stop();
    // The immediate stop: every server process ends at once, without a
    // checkpoint, and the next start recovers from the write-ahead log.
    bool crash();
    bool start();
    // Every server process stopped (SIGSTOP) by its pid, the postmaster
    // first so that it starts none meanwhile, then let go on (SIGCONT): a
    // database that takes connections and answers nothing.
    bool freeze();
    void thaw();

    int port() const { return serverPort; }
    const std::string& socketDirectory() const { return dir; }
    // The database the tests use, made at the first start.
    static constexpr const char* kDatabase = "securesocket";
    // A URI for the database over the Unix socket, as role.
    std::string uri(const std::string& role = "postgres") const;
    // The same over TCP, to the listen address.
    std::string tcpUri(const std::string& role = "postgres") const;
    // The first row's first column of a query as the superuser ("" when the
    // query returns no rows); throws on an error.
    std::string query(const std::string& sql) const;
    // Runs one of the cluster's programs (createuser, say) as the postgres
    // user against the cluster; binary is a path, or the name of one of
    // PostgreSQL's own. Its exit status, and its output in output.
    std::optional<int> runAsPostgres(const std::string& binary, const std::vector<std::string>& arguments,
                                     std::string& output) const;
    // The server's own log, for the record of a failure.
    std::string log() const;

private:
    bool stopWith(int signalNumber);
    std::string address(const std::string& database, const std::string& role) const;
    bool waitUntil(bool accepting, Millis limit) const;

    Options options;
    std::string dir;
    int serverPort;
    std::unique_ptr<Process> server;
    bool running = false;
    std::vector<int> frozen;
};

}  // namespace testsupport
