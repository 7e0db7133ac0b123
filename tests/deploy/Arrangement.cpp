// SPDX-License-Identifier: MIT
#include "Arrangement.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "CommandWords.h"
#include "LogLines.h"

namespace deploy {

namespace {

using Clock = std::chrono::steady_clock;

// What HAProxy says before it ends when its port is taken.
const char* const kBindFailure = "cannot bind socket (Address already in use)";

// A section keyword stands in the first column: "defaults" starts a section, while "\tbind :80"
// and "# note" do not. The cast keeps isspace defined for bytes above 127, which can be negative
// as plain char.
bool isSectionStart(const std::string& line) {
    return !line.empty() && std::isspace(static_cast<unsigned char>(line[0])) == 0 && line[0] != '#';
}

}  // namespace

std::string balancerMissing() {
    const std::string binary = HAPROXY_BINARY;
    // A file that is there but not executable counts as missing too, since X_OK asks for the right
    // to run it.
    if (binary.empty() || ::access(binary.c_str(), X_OK) != 0)
        return "haproxy is not installed (scripts/install-deps installs it): the balanced arrangement is not "
               "tested";
    return "";
}

namespace {

// The server options with the check's port and the agent's replaced by
// agentPort.
std::string withAgentPort(const std::string& options, int agentPort) {
    // The words are joined again with one space before each, so the result can follow the server's
    // port directly: "check port 1 inter 2s" with agentPort 9000 becomes " check port 9000 inter
    // 2s".
    std::istringstream words(options);
    std::string result, word;
    bool portNext = false;
    while (words >> word) {
        result += " " + (portNext ? std::to_string(agentPort) : word);
        // Set anew from each word read, so it holds for one word only: after "port" the next word
        // is replaced, and that word, being a number, clears the flag again.
        portNext = word == "agent-port" || word == "port";
    }
    return result;
}

std::vector<InstanceAddress> onLoopback(const std::vector<InstancePorts>& instances) {
    std::vector<InstanceAddress> addresses;
    for (const InstancePorts& instance : instances)
        addresses.push_back({"127.0.0.1", instance.port, instance.agentPort});
    return addresses;
}

}  // namespace

std::string loopbackBalancerConfig(const std::string& shipped, int port,
                                   const std::vector<InstancePorts>& instances) {
    return balancerConfig(shipped, "127.0.0.1", port, onLoopback(instances));
}

std::string balancerConfig(const std::string& shipped, const std::string& frontAddress, int port,
                           const std::vector<InstanceAddress>& instances) {
    std::ostringstream config;
    // Written first because the loop below drops the shipped global section whole.
    config << "global\n\tmaxconn 1000\n";
    bool inGlobal = false, serversWritten = false;
    for (const auto& line : linesOf(shipped)) {
        std::istringstream words(line);
        std::string keyword;
        words >> keyword;
        // Changes only at a section start, so indented lines, blank lines and comments after
        // "global" are dropped with it, up to the next section keyword. That keyword's own line is
        // copied, as the flag is already false by then.
        if (isSectionStart(line)) inGlobal = keyword == "global";
        if (inGlobal) continue;
        if (keyword == "bind") {
            // The whole line is replaced, so options after the shipped bind address are not
            // carried over.
            config << "\tbind " << frontAddress << ":" << port << "\n";
        } else if (keyword == "server") {
            // The first server line has already been turned into one line per instance; the others
            // would repeat them. The flag holds for the whole text, not for one section.
            if (serversWritten) continue;
            std::string name, address, options;
            words >> name >> address;
            std::getline(words, options);
            // Names count from 1 while the vectors count from 0: slot 0 becomes "instance1", the
            // name that saysDown and takesAgain are asked about.
            for (std::size_t i = 0; i < instances.size(); ++i)
                config << "\tserver instance" << i + 1 << " " << instances[i].address << ":"
                       << instances[i].port << withAgentPort(options, instances[i].agentPort) << "\n";
            serversWritten = true;
        } else {
            config << line << "\n";
        }
    }
    return config.str();
}

bool listeningOn(int port, pid_t inNamespaceOf) {
    if (inNamespaceOf == 0) return !tcpSocketsOn(port, kListenState).empty();
    // The kernel shows under /proc/PID/net/tcp the table of that process's network namespace, so a
    // listener there is found although the caller's own table lacks it.
    return !tcpSocketsOn(port, kListenState, "/proc/" + std::to_string(inNamespaceOf) + "/net/tcp").empty();
}

// One read of the kernel's table is no snapshot: a table that changes under
// it can show an entry twice, which is still one socket.
int connectionsTo(int port) {
    const std::vector<std::string> inodes = tcpSocketsOn(port, kEstablishedState);
    return static_cast<int>(std::set<std::string>(inodes.begin(), inodes.end()).size());
}

// The vectors dirs, agentPorts and servers grow together, so one index means the same instance in
// each of them.
Instances::Instances(int count) {
    for (int i = 0; i < count; ++i) {
        auto dir = std::make_shared<WorkDir>();
        // The link can only be made where no entry of that name exists. remove takes away a file
        // or an empty directory and throws on a directory with something in it.
        std::filesystem::remove(dir->file("bin"));
        std::filesystem::create_directory_symlink(sharedBin.file("bin"), dir->file("bin"));
        dirs.push_back(std::move(dir));
        agentPorts.push_back(0);
        // Needs the slot's entries in dirs and agentPorts, so it comes after both are added.
        giveAgentPort(static_cast<std::size_t>(i));
        // A null server until start() fills the slot; at() must not be used on it before that.
        servers.emplace_back();
    }
}

void Instances::giveAgentPort(std::size_t slot) {
    agentPorts[slot] = freePort();
    dirs[slot]->setFurtherEntries("agent-port = " + std::to_string(agentPorts[slot]) +
                                  "\nper-source-startups = 0\n");
}

// Each thread works on its own slot and the vectors keep their size meanwhile, so no lock is
// needed. That holds only if no index appears twice in which.
bool Instances::start(const std::vector<int>& which) {
    std::vector<std::thread> starting;
    for (int i : which)
        starting.emplace_back([this, i] {
            auto slot = static_cast<std::size_t>(i);
            // On a port of its own; the fixture moves to another when a
            // test running at the same time took this one first.
            servers[slot] = std::make_unique<ServerProcess>(dirs[slot]);
            // The agent port can be taken first in the same way, by a
            // program that does not reserve its ports as the kit does; the
            // server then ends with that port's bind line, and the fixture
            // knows nothing of the port.
            const std::string host = "127.0.0.1";
            // At most five replacements follow the first server, six starts in all. The outcome of
            // the last one is not looked at here but after the join.
            for (int attempt = 0; attempt < kAgentPortAttempts && !servers[slot]->ready(); ++attempt) {
                const auto& lines = servers[slot]->startupLines();
                // Only a lost agent port is worth another try. After any other failure the server
                // stays in its slot, so that consoles() can show what it printed.
                if (std::find(lines.begin(), lines.end(), loglines::bindFailed(host, agentPorts[slot])) ==
                    lines.end())
                    break;
                // The lost attempt's cause line is no error of the server
                // that runs.
                writeFile(servers[slot]->process().stderrFileName(), "");
                // The old server goes before its directory gets a new agent port and the next
                // server starts in it.
                servers[slot].reset();
                giveAgentPort(slot);
                servers[slot] = std::make_unique<ServerProcess>(dirs[slot]);
            }
        });
    // The slots may be read only once their threads have finished writing them.
    for (auto& thread : starting) thread.join();
    bool ready = true;
    for (int i : which) ready = ready && at(i).ready();
    return ready;
}

Instances::Restart Instances::restart(int i, int signalNumber, Millis limit) {
    Restart restart;
    // The old process has to end first: the new one is to bind the same port.
    restart.ending = at(i).endAfter(signalNumber, limit);
    const auto slot = static_cast<std::size_t>(i);
    const int port = servers[slot]->port();
    // The new server is built before the assignment destroys the old object, which is why the port
    // was read beforehand. The directory's configuration is left alone, so the agent port stays as
    // well.
    servers[slot] = std::make_unique<ServerProcess>(*dirs[slot], port);
    restart.ready = servers[slot]->ready();
    return restart;
}

bool Instances::startAll() {
    std::vector<int> all;
    for (int i = 0; i < count(); ++i) all.push_back(i);
    return start(all);
}

std::vector<int> Instances::ports() const {
    std::vector<int> ports;
    // An instance not started gives 0 instead of being left out, so the result still lines up with
    // the instance numbers.
    for (const auto& server : servers) ports.push_back(server ? server->port() : 0);
    return ports;
}

std::vector<std::string> Instances::newLines(int i) {
    // Reads on until a wait for the next line brings none, so even a call that finds nothing takes
    // up that wait. The instance must have been started.
    std::vector<std::string> lines;
    while (auto line = at(i).nextLine(bounded(200ms))) lines.push_back(*line);
    return lines;
}

std::vector<InstancePorts> Instances::portsWithAgents() const {
    std::vector<InstancePorts> both;
    const std::vector<int> listening = ports();
    for (std::size_t i = 0; i < listening.size(); ++i) both.push_back({listening[i], agentPorts[i]});
    return both;
}

std::string Instances::consoles() const {
    std::string text;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        // Slots without a server are passed over, so this can be called after a start that failed
        // halfway.
        if (!servers[i]) continue;
        text += "instance " + std::to_string(i) + " printed:";
        for (const auto& line : servers[i]->startupLines()) text += " [" + line + "]";
        text += " " + servers[i]->process().unread() + servers[i]->errors() + "\n";
    }
    return text;
}

// Joined without any heading, so an empty result means that no started instance had a report.
std::string Instances::errors() {
    std::string errors;
    for (const auto& server : servers)
        if (server) errors += server->errors();
    return errors;
}

Balancer::Balancer(const std::vector<InstancePorts>& instances)
    : Balancer(onLoopback(instances), "127.0.0.1", HAPROXY_BINARY) {}

// The path in config comes from dir, which works because dir is declared before it and so is built
// first.
Balancer::Balancer(const std::vector<InstanceAddress>& instances, const std::string& frontAddress,
                   const std::string& binary)
    : config(dir.file("haproxy.cfg")), frontPort(0) {
    const std::string shipped = readFile(SHIPPED_BALANCER_CONFIG);
    // A port drawn free can be taken before HAProxy binds it, by a program
    // that does not reserve its ports as the kit does: HAProxy then ends
    // saying so, and starting it again on another port is all it takes.
    for (int attempt = 0; attempt < kPortAttempts && !listening; ++attempt) {
        // Null on the first pass; later there is a process that did not get to listen.
        if (haproxy) {
            // For any other cause a new port would not help. The loop ends with the process kept,
            // so errors() can tell why.
            if (haproxy->stderrText().find(kBindFailure) == std::string::npos) break;
            // The lost attempt's lines are no word of the balancer that runs.
            writeFile(haproxy->stderrFileName(), "");
            haproxy.reset();
        }
        // Drawn before start(), which waits for this very port and has to find it in the
        // configuration.
        frontPort = freePort();
        start(balancerConfig(shipped, frontAddress, frontPort, instances), binary);
    }
}

// Until HAProxy itself listens: another HAProxy on the same port would share
// it (SO_REUSEPORT) and pass a look at the port alone.
void Balancer::start(const std::string& text, const std::string& binary) {
    // Written afresh on each attempt since the port differs; reload() later starts its process
    // from this same file.
    writeFile(config, text);
    // With -db HAProxy stays in the foreground, so the process started here is the one whose pid
    // is checked for the port.
    haproxy = std::make_unique<Process>(binary, dir.path(), std::vector<std::string>{"-db", "-f", config});
    const auto deadline = Clock::now() + bounded(10s);
    // A process that has ended stops the wait at once, so a taken port costs no full deadline
    // before the next attempt.
    while (!listening && haproxy->running() && Clock::now() < deadline) {
        listening = listensOn(haproxy->pid(), frontPort);
        if (!listening) std::this_thread::sleep_for(20ms);
    }
}

bool Balancer::saysDown(const std::string& server, Millis limit) {
    // The slash and the words after the name make the match exact: "instance1" is not found in a
    // line about "instance12". The whole report is searched, so a DOWN from before the call counts
    // too.
    const std::string line = "/" + server + " is DOWN";
    const auto deadline = Clock::now() + limit;
    while (haproxy->stderrText().find(line) == std::string::npos) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// HAProxy tells each change on its standard error: "Server P/NAME enters
// drain state." and "Server P/NAME is UP (leaving forced drain)."
bool Balancer::drainsNoServer(Millis limit) {
    // Goes through the whole report on each look, adding and removing names in the order of the
    // lines, so a server drained, released and drained again counts as drained.
    const auto anyDrained = [&] {
        std::set<std::string> drained;
        std::istringstream lines(haproxy->stderrText());
        for (std::string line; std::getline(lines, line);) {
            const std::size_t at = line.find("Server ");
            if (at == std::string::npos) continue;
            // Seven is the length of "Server ", so the first word read is the "P/NAME" that both
            // kinds of line share as the key.
            std::istringstream words(line.substr(at + 7));
            std::string server;
            words >> server;
            if (line.find(" enters drain state") != std::string::npos) drained.insert(server);
            if (line.find("(leaving forced drain)") != std::string::npos) drained.erase(server);
        }
        return !drained.empty();
    };
    const auto deadline = Clock::now() + limit;
    while (anyDrained()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool Balancer::takesAgain(const std::string& server, std::size_t since, Millis limit) {
    // The trailing space keeps "instance1" from matching lines about "instance12".
    const std::string name = "/" + server + " ";
    const auto lastWord = [&] {
        const std::string text = haproxy->stderrText();
        // substr throws when its start lies past the end, so a mark beyond the report gives no
        // lines instead.
        std::istringstream lines(since < text.size() ? text.substr(since) : "");
        // Nothing said: as before the mark.
        bool takes = true;
        for (std::string line; std::getline(lines, line);) {
            if (line.find(name) == std::string::npos) continue;
            // The last line that says something decides. "enters drain state", then "is DOWN",
            // then "is UP" give false, false, true; a line with none of these leaves the answer as
            // it was. An UP that comes with "(entering forced drain)" still takes no clients.
            if (line.find(" is DOWN") != std::string::npos ||
                line.find(" enters drain state") != std::string::npos)
                takes = false;
            else if (line.find(" is UP") != std::string::npos)
                takes = line.find("(entering forced drain)") == std::string::npos;
        }
        return takes;
    };
    // With nothing reported after the mark the first look already succeeds, so the mark has to be
    // taken before the change that is to be waited out.
    const auto deadline = Clock::now() + limit;
    while (!lastWord()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Until the new process itself listens and the old one no longer does: the
// port alone says neither.
bool Balancer::reload() {
    // Read before the move below, which leaves haproxy null.
    const pid_t old = haproxy->pid();
    // Kept, not destroyed, because the old process still has sessions to serve.
    retired.push_back(std::move(haproxy));
    haproxy =
        std::make_unique<Process>(HAPROXY_BINARY, dir.path(),
                                  std::vector<std::string>{"-db", "-f", config, "-sf", std::to_string(old)});
    const auto deadline = Clock::now() + bounded(10s);
    while (haproxy->running() && Clock::now() < deadline &&
           (!listensOn(haproxy->pid(), frontPort) || listensOn(old, frontPort)))
        std::this_thread::sleep_for(20ms);
    // Asked again because the loop also ends when the new process dies or time runs out. The
    // result replaces the one from the first start, so ready() then speaks of the reload.
    listening = listensOn(haproxy->pid(), frontPort) && !listensOn(old, frontPort);
    return listening;
}

std::shared_ptr<WorkDir> clientDir() {
    auto dir = std::make_shared<WorkDir>();
    clienttest::giveClientKeys(*dir);
    return dir;
}

// The process starts in the member dir, which is declared before process and has by then taken
// over workDir.
ConsoleClient::ConsoleClient(int port, std::shared_ptr<WorkDir> workDir, std::string host,
                             const std::string& binary)
    : port(port),
      host(std::move(host)),
      dir(std::move(workDir)),
      process(std::make_unique<Process>(binary, dir->path())) {}

void ConsoleClient::dial() { process->write(host + "\n" + std::to_string(port) + "\n"); }

bool ConsoleClient::inSession(Millis limit) { return process->expect("Connected\n> ", limit); }

bool ConsoleClient::echoes(const std::string& text) {
    process->write(text + "\n");
    // The prompt is read along with the reply, so the next step finds the console at its start.
    // Left unread, it would stand before the next reply.
    return process->readLine(bounded(30s)) == std::string("Received: ") + kEchoPrefix + text &&
           process->expect("> ", bounded(30s));
}

bool ConsoleClient::passesTest(const std::string& megabytes) {
    // Both answers go out together; the second waits in the client's input until it asks for the
    // size.
    process->write("test\n" + megabytes + "\n");
    if (!process->expect("Size in MB: ", bounded(30s))) return false;
    const std::vector<std::string> starts = {"Data generated, commencing transfer", "Data sent",
                                             "Transferred " + megabytes + " MB  in ", "Data rate: "};
    // Only the beginnings are compared, as the figures after them vary. For "1" the third line has
    // to begin with "Transferred 1 MB  in ", with two spaces.
    for (const auto& start : starts) {
        auto line = process->readLine(bounded(60s));
        if (!line || line->rfind(start, 0) != 0) return false;
    }
    return process->expect("> ", bounded(30s));
}

bool ConsoleClient::exitsCleanly() {
    process->write("exit\n");
    // The order counts: each call takes one line, and the exit status is awaited only after both
    // have matched.
    return process->readLine(bounded(30s)) == "Exiting" &&
           process->readLine(bounded(30s)) == "Socket closed" && process->wait(bounded(30s)) == 0;
}

bool ConsoleClient::endsWithFailure() { return process->wait(bounded(30s)) == 255; }

bool openSessions(Clients& clients, int port, int count) {
    // Clients already in the vector are left alone: only those from this index on are dialled and
    // waited for.
    const std::size_t first = clients.size();
    for (int i = 0; i < count; ++i) clients.push_back(std::make_unique<ConsoleClient>(port));
    // All dial before any is waited for, so the key exchanges overlap and the sessions are open
    // side by side.
    for (std::size_t i = first; i < clients.size(); ++i) clients[i]->dial();
    bool all = true;
    // inSession() stands before all so that it runs for every client even after one has failed;
    // the other way round, the rest would be skipped.
    for (std::size_t i = first; i < clients.size(); ++i) all = clients[i]->inSession() && all;
    return all;
}

}  // namespace deploy
