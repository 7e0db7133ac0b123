// SPDX-License-Identifier: MIT
// The shipped deployment on loopback: several real servers whose working
// directories share one bin/, HAProxy in front of them with the shipped
// configuration, and real clients that talk to the balancer's port.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "ClientHarness.h"
#include "Process.h"
#include "ServerProcess.h"

namespace deploy {

using namespace testsupport;
using testsupport::ServerProcess;

// Why the balancer cannot run here, or "" when it can.
std::string balancerMissing();

// The shipped configuration turned to loopback: its own global section
// (no chroot, user, daemon or syslog, which need root and a running system),
// every bind on 127.0.0.1:port, and one server line per instance port, each
// with the options of the shipped file's first server line, its check port
// and agent-port the instance's agent port. Everything else (defaults, timeouts, balancing,
// retries, checks, the stick table) is taken as shipped.
struct InstancePorts {
    int port;
    int agentPort;
};
std::string loopbackBalancerConfig(const std::string& shipped, int port,
                                   const std::vector<InstancePorts>& instances);
// An instance on another address: where it listens and answers its agent
// check.
struct InstanceAddress {
    std::string address;
    int port;
    int agentPort;
};
// The same with the balancer on frontAddress:port.
std::string balancerConfig(const std::string& shipped, const std::string& frontAddress, int port,
                           const std::vector<InstanceAddress>& instances);

// True once something listens on port, in the test's network namespace or
// in that of the process inNamespaceOf.
bool listeningOn(int port, pid_t inNamespaceOf = 0);
// Established connections whose local end is port: those a server has
// accepted and those still waiting in its listen queue.
int connectionsTo(int port);

// Server instances, each in a working directory of its own whose bin/ is a
// link to one shared directory, with an agent port of its own and no bound
// per source, as the template unit sets them up.
class Instances {
public:
    explicit Instances(int count);
    // Starts the instances given by index, all at once, and waits until each
    // listens. False if one did not get there.
    bool start(const std::vector<int>& which);
    bool startAll();
    // A service manager's restart of instance i: signalNumber, the end of
    // the process within limit, and a new one on the same ports. What the old
    // one printed after the signal and its status, and whether the new one
    // listens.
    struct Restart {
        ServerProcess::Ending ending;
        bool ready = false;
    };
    Restart restart(int i, int signalNumber, Millis limit);
    int count() const { return static_cast<int>(dirs.size()); }
    ServerProcess& at(int i) { return *servers.at(static_cast<std::size_t>(i)); }
    std::vector<int> ports() const;
    std::vector<InstancePorts> portsWithAgents() const;
    const WorkDir& shared() const { return sharedBin; }
    // The lines instance i has printed since the last call.
    std::vector<std::string> newLines(int i);
    // What each instance printed while it started and since, for the record
    // of a failure.
    std::string consoles() const;
    // Sanitizer and crash reports of every instance.
    std::string errors();

private:
    static constexpr int kAgentPortAttempts = 5;
    // Draws instance slot's agent port and writes it into its configuration.
    void giveAgentPort(std::size_t slot);

    WorkDir sharedBin;
    std::vector<std::shared_ptr<WorkDir>> dirs;
    std::vector<int> agentPorts;
    std::vector<std::unique_ptr<ServerProcess>> servers;
};

// HAProxy in the foreground with the shipped configuration, turned to
// loopback, in front of the given instances.
class Balancer {
public:
    explicit Balancer(const std::vector<InstancePorts>& instances);
    // On frontAddress, in front of instances elsewhere, run as binary
    // (haproxy, or a script that runs it elsewhere).
    Balancer(const std::vector<InstanceAddress>& instances, const std::string& frontAddress,
             const std::string& binary);
    bool ready() const { return listening; }
    int port() const { return frontPort; }
    std::string errors() const { return haproxy->stderrText(); }
    // Waits until the balancer has said that the server line named (such as
    // "instance1") is down. False if it did not in time.
    bool saysDown(const std::string& server, Millis limit);
    // Waits until every server line the balancer put in drain (an agent
    // check answered "drain") has left it again. False if one did not in
    // time.
    bool drainsNoServer(Millis limit);
    // Waits until the balancer, in its report after the first since bytes,
    // has said nothing of the server line named, or has said last that it
    // is up or has left its drain. False if it did not in time.
    bool takesAgain(const std::string& server, std::size_t since, Millis limit);
    // How much the balancer has reported so far: a mark for takesAgain.
    std::size_t reported() const { return haproxy->stderrText().size(); }
    // A reload as the init system does one: a new process with the same
    // configuration takes the port, and the old one (-sf) stops taking
    // connections but keeps those it has until they end. False if the new
    // one did not start.
    bool reload();

private:
    static constexpr int kPortAttempts = 5;
    void start(const std::string& config, const std::string& binary);

    WorkDir dir;
    std::string config;
    int frontPort;
    std::unique_ptr<Process> haproxy;
    // Processes replaced by a reload, stopped with the balancer.
    std::vector<std::unique_ptr<Process>> retired;
    bool listening = false;
};

// A client's working directory with a ready key pair.
std::shared_ptr<WorkDir> clientDir();

// One real client at the console, started in dir (a fresh one of its own
// unless given), for host:port, run as binary (the client, or a script that
// runs it elsewhere). Every step reports whether the console showed what it
// should.
class ConsoleClient {
public:
    explicit ConsoleClient(int port, std::shared_ptr<WorkDir> dir = clientDir(),
                           std::string host = "127.0.0.1",
                           const std::string& binary = clienttest::clientBinary());
    // Sends the host and the port; the key exchange then runs.
    void dial();
    // Waits for the first prompt: the key exchange is done.
    bool inSession(Millis limit = bounded(30s));
    bool echoes(const std::string& text);
    bool passesTest(const std::string& megabytes);
    // "exit", "OK", and the end with status 0.
    bool exitsCleanly();
    // The end with status 255 that follows a lost connection.
    bool endsWithFailure();
    std::string unread() const { return process->unread(); }
    std::string errors() const { return process->stderrText(); }

private:
    int port;
    std::string host;
    std::shared_ptr<WorkDir> dir;
    std::unique_ptr<Process> process;
};

using Clients = std::vector<std::unique_ptr<ConsoleClient>>;
// Adds count clients that have all dialled the port and are all in session
// at once; false if one did not get there.
bool openSessions(Clients& clients, int port, int count);

}  // namespace deploy
