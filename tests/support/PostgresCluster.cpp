// SPDX-License-Identifier: MIT
#include "PostgresCluster.h"

#include <dirent.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

// The trailing slash matters: program names are appended to this directly.
const std::string kBinaries = "/usr/lib/postgresql/15/bin/";
const std::string kSetpriv = "/usr/bin/setpriv";

// The database server refuses to run as root.
std::vector<std::string> asPostgres(const std::string& binary) {
    // These are arguments for setpriv, which the caller names as the binary to run. The program's
    // path comes last, so callers append its own arguments after it and runAsPostgres can swap it
    // through back().
    return {"--reuid=postgres", "--regid=postgres", "--init-groups", kBinaries + binary};
}

// Deleters for unique_ptr. A connection object has to go through PQfinish even when connecting
// failed, so query() wraps it before looking at its status.
struct Finish {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct Clear {
    void operator()(PGresult* result) const { PQclear(result); }
};

}  // namespace

std::string PostgresCluster::missing() {
    if (::geteuid() != 0) return "the database server is started as the postgres user, which needs root";
    if (::access((kBinaries + "initdb").c_str(), X_OK) != 0)
        return "PostgreSQL 15 is not installed (scripts/install-deps installs it)";
    if (!::getpwnam("postgres")) return "there is no postgres user";
    if (::access(kSetpriv.c_str(), X_OK) != 0) return "setpriv is not installed";
    return "";
}

PostgresCluster::PostgresCluster(Options chosen)
    : options(std::move(chosen)), dir(makeTempDir("securesocket-pg")) {
    // The port is needed even without TCP, because it is part of the Unix socket's file name.
    serverPort = options.port != 0 ? options.port : freePort();
    // makeTempDir leaves a directory only its creator, root, may enter, so initdb could not write
    // there as postgres.
    const passwd* postgres = ::getpwnam("postgres");
    if (!postgres || ::chown(dir.c_str(), postgres->pw_uid, postgres->pw_gid) != 0)
        throw std::runtime_error("cannot hand " + dir + " to the postgres user");
    std::vector<std::string> initdb = asPostgres("initdb");
    // No fsync while the empty cluster is written: the server itself runs
    // with fsync and synchronous commit as shipped.
    for (const char* argument : {"--auth=trust", "--username=postgres", "--encoding=UTF8", "--no-sync"})
        initdb.push_back(argument);
    initdb.push_back("--pgdata=" + dir + "/data");
    // Output is drained before the wait, as a child blocked on a full pipe would never exit.
    Process made(kSetpriv, dir, initdb);
    made.readToEnd(bounded(120s));
    // A failed initdb does not throw: running stays false, and ready() tells the caller.
    if (made.wait(bounded(30s)) != 0) return;
    // Clients on other test hosts come from the listen address's network.
    if (!options.listenAddress.empty())
        writeFile(dir + "/data/pg_hba.conf",
                  readFile(dir + "/data/pg_hba.conf") + "host all all samenet trust\n");
    // The database is made only once the server accepts connections, and only here, so a later
    // start() on the same data does not try to make it again.
    if (start() && options.makeDatabase) query(std::string("CREATE DATABASE ") + kDatabase);
}

// The order matters: a stopped process acts on SIGINT only after SIGCONT, so without thaw() first
// stop() would wait out its limit. Dropping the Process kills a server that outlasted that limit,
// before its files are removed.
PostgresCluster::~PostgresCluster() {
    thaw();
    stop();
    server.reset();
    removeTree(dir);
}

bool PostgresCluster::start() {
    // The first word of the joined command becomes the binary and the rest its arguments: the
    // launcher's first word if there is one, otherwise setpriv.
    std::vector<std::string> command = options.launcher;
    command.push_back(kSetpriv);
    for (const std::string& argument : asPostgres("postgres")) command.push_back(argument);
    // An empty listen_addresses turns TCP off, which leaves the socket that -k puts in dir.
    for (const std::string& argument :
         {std::string("-D"), dir + "/data", std::string("-k"), dir, std::string("-p"),
          std::to_string(serverPort), std::string("-c"), "listen_addresses=" + options.listenAddress})
        command.push_back(argument);
    const std::string binary = command.front();
    command.erase(command.begin());
    server = std::make_unique<Process>(binary, dir, command);
    running = waitUntil(true, bounded(60s));
    return running;
}

// SIGINT is the fast shutdown: sessions are cut off, every committed row is
// written out by a last checkpoint.
bool PostgresCluster::stop() { return stopWith(SIGINT); }

bool PostgresCluster::crash() { return stopWith(SIGQUIT); }

// Without a server there is nothing to stop, which counts as success. A server already reaped gets
// no signal and its stored status is returned, so repeated stops do no harm. False means that no
// exit was seen within the limit.
bool PostgresCluster::stopWith(int signalNumber) {
    if (!server) return true;
    server->signal(signalNumber);
    const bool ended = server->wait(bounded(60s)).has_value();
    running = false;
    return ended;
}

namespace {

// The children of pid, from /proc.
std::vector<int> childrenOf(int pid) {
    std::vector<int> children;
    DIR* processes = ::opendir("/proc");
    if (!processes) return children;
    while (const dirent* entry = ::readdir(processes)) {
        // Names that are not numbers, such as "self", give 0 and are skipped.
        const int candidate = std::atoi(entry->d_name);
        if (candidate <= 0) continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The parent is the second field after the command's closing parenthesis.
        const std::size_t close = text.rfind(')');
        // A process that ended since the directory was read leaves an empty text, and so no
        // parenthesis.
        if (close == std::string::npos) continue;
        // From "812 (postgres) S 640 ..." this leaves " S 640 ...", so state is "S" and parent
        // 640.
        std::istringstream fields(text.substr(close + 1));
        std::string state;
        int parent = 0;
        if (fields >> state >> parent && parent == pid) children.push_back(candidate);
    }
    ::closedir(processes);
    return children;
}

}  // namespace

bool PostgresCluster::freeze() {
    if (!server || !server->running()) return false;
    const int postmaster = static_cast<int>(server->pid());
    frozen = {postmaster};
    ::kill(postmaster, SIGSTOP);
    for (const int child : childrenOf(postmaster)) {
        ::kill(child, SIGSTOP);
        frozen.push_back(child);
    }
    // The postmaster is in the list already, so a size of 1 means that no child was found.
    return frozen.size() > 1;
}

void PostgresCluster::thaw() {
    for (const int pid : frozen) ::kill(pid, SIGCONT);
    // Emptied so that a second call, such as the destructor's, signals nobody.
    frozen.clear();
}

std::string PostgresCluster::uri(const std::string& role) const { return address(kDatabase, role); }

std::string PostgresCluster::tcpUri(const std::string& role) const {
    return "postgresql://" + role + "@" + options.listenAddress + ":" + std::to_string(serverPort) + "/" +
           kDatabase;
}

std::string PostgresCluster::address(const std::string& database, const std::string& role) const {
    // The socket directory goes in as a parameter because its slashes would end the host part of a
    // URI. waitUntil relies on the "?" being there when it appends a further "&" parameter.
    return "postgresql:///" + database + "?host=" + dir + "&port=" + std::to_string(serverPort) +
           "&user=" + role;
}

// Each call opens a connection of its own, so a transaction or a SET does not last into the next
// call.
std::string PostgresCluster::query(const std::string& sql) const {
    // A database is made from the maintenance database.
    const std::string database =
        sql.rfind("CREATE DATABASE", 0) == 0 ? address("postgres", "postgres") : uri();
    std::unique_ptr<PGconn, Finish> connection(PQconnectdb(database.c_str()));
    if (PQstatus(connection.get()) != CONNECTION_OK)
        throw std::runtime_error("cannot reach the test cluster: " +
                                 std::string(PQerrorMessage(connection.get())));
    std::unique_ptr<PGresult, Clear> result(PQexec(connection.get(), sql.c_str()));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw std::runtime_error(sql + ": " + PQerrorMessage(connection.get()));
    if (status != PGRES_TUPLES_OK || PQntuples(result.get()) == 0) return "";
    // The text belongs to result; it is copied into the returned string before result is cleared.
    return PQgetvalue(result.get(), 0, 0);
}

std::optional<int> PostgresCluster::runAsPostgres(const std::string& binary,
                                                  const std::vector<std::string>& arguments,
                                                  std::string& output) const {
    std::vector<std::string> command = asPostgres(binary);
    // "createuser" keeps the path under kBinaries, while a name with a slash replaces it whole.
    if (binary.find('/') != std::string::npos) command.back() = binary;
    for (const std::string& argument : arguments) command.push_back(argument);
    // A directory of its own, so that its standard error does not take the
    // place of the server's.
    const std::string tools = dir + "/tools";
    ::mkdir(tools.c_str(), 0700);
    const passwd* postgres = ::getpwnam("postgres");
    if (!postgres || ::chown(tools.c_str(), postgres->pw_uid, postgres->pw_gid) != 0) return std::nullopt;
    // libpq programs take host and port from these variables, so callers need not pass them.
    Process run(kSetpriv, tools, command, {"PGHOST=" + dir, "PGPORT=" + std::to_string(serverPort)});
    output = run.readToEnd(bounded(60s));
    const std::optional<int> status = run.wait(bounded(30s));
    // Process names the file after the binary it spawns, which is setpriv whatever program runs
    // under it.
    output += readFile(tools + "/setpriv.stderr");
    return status;
}

std::string PostgresCluster::log() const {
    const std::string launcher = options.launcher.empty() ? kSetpriv : options.launcher.front();
    // "/usr/bin/setpriv" gives "setpriv.stderr". Without a slash rfind returns npos, and npos + 1
    // wraps to 0, which keeps the whole name.
    return readFile(dir + "/" + launcher.substr(launcher.rfind('/') + 1) + ".stderr");
}

bool PostgresCluster::waitUntil(bool accepting, Millis limit) const {
    // The maintenance database exists from initdb on, the tests' own only after the first start.
    // The connect timeout keeps one ping to a silent server from outlasting the deadline by much.
    const std::string target = address("postgres", "postgres") + "&connect_timeout=2";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if ((PQping(target.c_str()) == PQPING_OK) == accepting) return true;
        // A server that has ended will not accept again, so the answer is settled without waiting
        // for the deadline.
        if (!server || !server->running()) return !accepting;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

}  // namespace testsupport
