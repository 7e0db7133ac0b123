// SPDX-License-Identifier: MIT
// Attacks and faults on the identity the programs hold, against the real
// server and client: an impostor that shows the pinned key, replays after a
// key-pair roll-back, a record without bound, a lock held by a neighbour,
// files reached through links, spellings of one host and of no port, text
// that reads two ways, damage, full disks and a costly public exponent. Each
// row must be refused, or end in order with its line.
//
// Rows that need another user run the program as nobody; rows that need a
// full disk mount a small tmpfs of their own. Both skip without root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientConsole.h"
#include "CommandWords.h"
#include "LogLines.h"
#include "PeerStages.h"
#include "Pins.h"
#include "Replays.h"
#include "Report.h"
#include "ServerProcess.h"

namespace {

using namespace reliability;
using Clock = std::chrono::steady_clock;
// Refusals of one cause less than this apart are one burst.
constexpr auto RefusalGap = 1000ms;

const std::string kRecord = "bin/seen_key_blocks";

bool isRoot() { return ::geteuid() == 0; }

// The server in dir with the given socket.conf, once it listens; its
// start-up lines are kept.
std::unique_ptr<ServerProcess> serverWith(const WorkDir& dir, int port, const std::string& conf) {
    writeFile(dir.file("socket.conf"), conf);
    auto server = std::make_unique<ServerProcess>(dir, port, ServerProcess::Start::asSetUp);
    std::vector<std::string> lines;
    EXPECT_TRUE(waitUntilListening(server->process(), port, lines)) << server->errors();
    return server;
}

std::string confFor(int port, const std::string& more = "") {
    return "bind-ip = 127.0.0.1\nport = " + std::to_string(port) + "\n" + more;
}

// A server start that must fail: its status and everything it printed.
struct FailedStart {
    std::optional<int> status;
    std::string output;
};
FailedStart startThatFails(const std::string& binary, const WorkDir& dir,
                           const std::vector<std::string>& args = {}) {
    testsupport::Process server(binary, dir.path(), args);
    FailedStart end;
    end.output = server.readToEnd(bounded(60s));
    end.status = server.wait(bounded(10s));
    return end;
}

bool served(int port) {
    Peer client(port);
    try {
        return client.exchangeKeys() && client.request("hello") == kEchoPrefix + std::string("hello");
    } catch (const SocketException&) {
        return false;  // closed by the server
    }
}

// Whether the server closed a client's connection after its session-key
// block without a word: a refusal.
bool refusedAfterItsBlock(int port) {
    auto peer = pastServerBlock(port);
    peer->sendOwnBlock();
    return peer->closedByServer(bounded(30s)) && peer->bytesSeen() == 0;
}

bool readsLine(ServerProcess& server, const std::string& line) {
    std::vector<std::string> seen;
    return server.readUntil(line, seen, bounded(30s));
}

// A line that starts with prefix; false when none came in time.
bool readsLineStartingWith(ServerProcess& server, const std::string& prefix, std::string* found = nullptr) {
    const auto deadline = Clock::now() + bounded(30s);
    while (Clock::now() < deadline) {
        const std::optional<std::string> line = server.nextLine(bounded(30s));
        if (!line) return false;
        if (line->rfind(prefix, 0) == 0) {
            if (found) *found = *line;
            return true;
        }
    }
    return false;
}

void stopServer(ServerProcess& server) {
    EXPECT_EQ(server.interrupt(bounded(10s)).status, std::optional<int>(0));
}

// A small file system of its own for bin/, filled up on request, for as
// long as the object lives.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& directory) : directory(directory) {
        mounted = ::mount("tmpfs", directory.c_str(), "tmpfs", 0, "size=256k,mode=0755") == 0;
    }
    ~SmallDisk() {
        if (mounted) ::umount2(directory.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool ok() const { return mounted; }

    // Writes a filler until no byte is left.
    void fill() {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, block.data(), 1) > 0) {
        }
        ::close(fd);
    }
    void free() { ::unlink(filler().c_str()); }

private:
    std::string filler() const { return directory + "/filler"; }
    std::string directory;
    bool mounted = false;
};

// The arguments that run program as nobody, in a directory made theirs.
std::vector<std::string> asNobody(const std::string& program) {
    return {"--reuid=nobody", "--regid=nogroup", "--clear-groups", program};
}
void giveToNobody(const WorkDir& dir) {
    ::chmod(dir.path().c_str(), 0755);
    ::chown(dir.path().c_str(), 65534, 65534);
    ::chown(dir.file("bin").c_str(), 65534, 65534);
}

// ---- 1: an impostor that shows the pinned key ----

// The impostor holds nothing but what travels in clear: it shows the server's
// public key, wraps a session key of its own under the client's public key,
// and answers the request it cannot read.
void impostorShowingThePinnedKey() {
    auto serverDir = std::make_shared<WorkDir>();
    WorkDir clientDir;
    int port = 0;
    CryptoPP::RSAFunction pinned;
    {
        ServerProcess server(serverDir);
        ASSERT_TRUE(server.ready());
        port = server.port();
        pinned = server.publicKey();
        testsupport::Process client(CLIENT_BINARY, clientDir.path());
        client.write(clientconsole::hostAndPort(port) + "hello\nexit\n");
        EXPECT_EQ(client.wait(bounded(30s)), std::optional<int>(0));
        stopServer(server);
    }
    TCPSocket listener;
    listener.create();
    int one = 1;
    ::setsockopt(listener.getSocket(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    listener.bind("127.0.0.1", port);
    listener.listen(1);

    testsupport::Process client(CLIENT_BINARY, clientDir.path());
    client.write(clientconsole::hostAndPort(port) + "pay 10 to Bob\nsecond request\n");
    ASSERT_TRUE(waitReadable(listener.getSocket(), bounded(30s)));
    TCPSocket connection;
    CryptoPP::InvertibleRSAFunction own = freshKeyPair(1024);
    unsigned char key[16] = {1}, iv[16] = {2};
    connection.adoptKeys(&pinned, &own, key, iv);
    listener.accept(&connection);
    limitWaits(connection.getSocket(), bounded(30s));
    EXPECT_TRUE(connection.sendPublicKey());
    EXPECT_TRUE(connection.receivePublicKey());
    connection.sendSessionKey();
    // The client's block under the pinned key, and its request: unreadable.
    EXPECT_EQ(readBytes(connection.getSocket(), 128 + 16 + 16, bounded(30s)).size(), 128u + 32u);
    EXPECT_TRUE(sendAll(connection.getSocket(),
                        encryptedFrame(std::string(reinterpret_cast<char*>(key), 16),
                                       std::string(reinterpret_cast<char*>(iv), 16),
                                       kEchoPrefix + std::string("PAYMENT APPROVED by server"))));
    EXPECT_EQ(readToEnd(connection.getSocket(), bounded(30s)), "") << "the client went on with the impostor";
    closeIfOpen(connection);
    closeIfOpen(listener);
    EXPECT_EQ(client.wait(bounded(30s)), std::optional<int>(255));
    EXPECT_EQ(client.readToEnd(bounded(5s)),
              std::string(clientconsole::kConnectedStart) + "> " + clientconsole::kNotAnswered);
}

// ---- 2: replays after a key-pair roll-back ----

void replayAfterAKeyPairRollBack() {
    auto dir = std::make_shared<WorkDir>();
    RecordedSession recorded;
    {
        ServerProcess first(dir);
        ASSERT_TRUE(first.ready());
        recorded = recordSession(first.port(), first.publicKey());
        EXPECT_TRUE(readsLine(first, loglines::terminated(0)));
        stopServer(first);
    }
    const std::string retiredPublic = readFile(dir->file("bin/public.key"));
    const std::string retiredPrivate = readFile(dir->file("bin/private.key"));
    // Rotation: a new pair, with a record of its own.
    ASSERT_EQ(::unlink(dir->file("bin/public.key").c_str()), 0);
    ASSERT_EQ(::unlink(dir->file("bin/private.key").c_str()), 0);
    {
        ServerProcess rotated(dir);
        ASSERT_TRUE(rotated.ready());
        EXPECT_TRUE(served(rotated.port()));
        stopServer(rotated);
    }
    // Roll-back: the retired pair returns.
    writeFile(dir->file("bin/public.key"), retiredPublic);
    writeFile(dir->file("bin/private.key"), retiredPrivate);
    ::chmod(dir->file("bin/private.key").c_str(), 0600);
    ServerProcess rolledBack(dir);
    ASSERT_TRUE(rolledBack.ready());
    replay(rolledBack, recorded);
    EXPECT_TRUE(served(rolledBack.port()));
}

// Runs a server in dir for one recorded session, then stops it.
RecordedSession sessionOfAStoppedServer(WorkDir& dir, int port) {
    auto server = serverWith(dir, port, confFor(port));
    RecordedSession recorded = recordSession(port, server->publicKey());
    EXPECT_TRUE(readsLine(*server, loglines::terminated(0)));
    stopServer(*server);
    return recorded;
}

// A private key file that cannot be read for a moment is no missing one:
// the start ends, nothing is set aside, and the pair and its record stay.
void unreadablePrivateKeyForAMoment() {
    WorkDir dir;
    const int port = freePort();
    const RecordedSession recorded = sessionOfAStoppedServer(dir, port);
    const std::string key = dir.file("bin/private.key");
    ASSERT_EQ(::rename(key.c_str(), (key + ".away").c_str()), 0);
    ASSERT_EQ(::mkdir(key.c_str(), 0700), 0);  // reads fail as an I/O error would
    const FailedStart end = startThatFails(SERVER_BINARY, dir);
    EXPECT_EQ(end.status, std::optional<int>(255));
    EXPECT_EQ(end.output, "TCP: Could not read key file bin/private.key: Is a directory\n");
    ASSERT_EQ(::rmdir(key.c_str()), 0);
    ASSERT_EQ(::rename((key + ".away").c_str(), key.c_str()), 0);
    auto server = serverWith(dir, port, confFor(port));
    replay(*server, recorded);
}

// ---- 3: a record with a bound, and a full disk ----

void recordAtItsLimit() {
    WorkDir dir;
    const int port = freePort();
    auto server = serverWith(dir, port, confFor(port, "replay-record-limit = 5\n"));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(served(port)) << "client " << i;
    std::string warning;
    EXPECT_TRUE(readsLineStartingWith(
        *server, "TCP: The replay record bin/seen_key_blocks holds 4 entries, 80 %", &warning));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(refusedAfterItsBlock(port)) << "a sixth session was recorded";
    EXPECT_TRUE(readsLineStartingWith(
        *server,
        "TCP: Refusing connections: the replay record bin/seen_key_blocks is full (replay-record-limit)"));
    EXPECT_EQ(linesOf(readFile(dir.file(kRecord))).size(), 6u) << "the pair's line and five entries";
}

void recordOnAFullDisk() {
    if (!isRoot()) GTEST_SKIP() << "mounting a small file system needs root";
    WorkDir dir;
    SmallDisk disk(dir.file("bin"));
    if (!disk.ok()) GTEST_SKIP() << "could not mount a tmpfs on bin/";
    const int port = freePort();
    const int agentPort = freePort();
    auto server = serverWith(dir, port, confFor(port, "agent-port = " + std::to_string(agentPort) + "\n"));
    disk.fill();
    // The record's last page still has room for some entries.
    int servedOnTheLastPage = 0;
    while (servedOnTheLastPage < 200 && served(port)) ++servedOnTheLastPage;
    const auto start = Clock::now();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(refusedAfterItsBlock(port)) << "served without a record";
    const auto refused = Clock::now() - start;
    const std::string cause = "the replay record bin/seen_key_blocks cannot be written";
    std::vector<std::string> seen;
    EXPECT_TRUE(server->readUntil("TCP: Refusing connections: " + cause, seen, bounded(30s)));
    EXPECT_EQ(agentAnswer(agentPort), "drain\n")
        << "the balancer was not told that the server refuses everyone";
    // A quiet gap ends the burst at the loop's next pass.
    std::this_thread::sleep_for(RefusalGap + 100ms);
    disk.free();
    EXPECT_TRUE(served(port)) << "not served again once space came back";
    EXPECT_EQ(agentAnswer(agentPort).rfind("maxconn:", 0), 0u) << "still drained once a block was written";
    EXPECT_TRUE(server->readUntil("TCP: Refused 5 connections: " + cause, seen, bounded(30s)));
    for (const std::string& line : seen)
        EXPECT_EQ(line.find("Could not write the replay record"), std::string::npos)
            << "a line per connection";
    EXPECT_EQ(server->interrupt(bounded(10s)).status, std::optional<int>(0));
    printLine("[figures] full disk: " + std::to_string(servedOnTheLastPage) +
              " sessions on the record's last page, then 5 refusals (" +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(refused).count()) +
              " ms for 4) under 2 burst lines, served again at once when space came back");
}

// A neighbour's hold on a lock file: taken at once, let go on reset or at
// the end of its scope. Empty when it could not be taken.
testsupport::Descriptor heldLock(const std::string& path) {
    testsupport::Descriptor lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock && ::flock(lock.get(), LOCK_EX) != 0) lock.reset();
    return lock;
}

// ---- 4: a record lock held by a neighbour ----

void recordLockHeldByANeighbour() {
    WorkDir dir;
    const int port = freePort();
    auto server = serverWith(dir, port, confFor(port));
    testsupport::Descriptor lock = heldLock(dir.file(kRecord + ".lock"));
    ASSERT_TRUE(lock);
    const auto start = Clock::now();
    EXPECT_TRUE(refusedAfterItsBlock(port)) << "served while a neighbour held the record";
    const auto refused = Clock::now() - start;
    EXPECT_TRUE(readsLine(*server,
                          "TCP: Refusing connections: the replay record bin/seen_key_blocks is locked by "
                          "another server"));
    // A stop while a client waits for the lock.
    auto waiting = pastServerBlock(port);
    waiting->sendOwnBlock();
    const auto stopAt = Clock::now();
    const ServerProcess::Ending ending = server->interrupt(bounded(10s));
    const auto stopped = Clock::now() - stopAt;
    EXPECT_EQ(ending.status, std::optional<int>(0)) << "SIGINT waited for the lock";
    lock.reset();
    printLine("[figures] held record lock: the client refused after " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(refused).count()) +
              " ms; SIGINT while a client waited for it ended the server in " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(stopped).count()) + " ms");
}

// On the loop a client whose block waits for a lock held by a neighbour
// holds no one else: another client is taken through its exchange up to the
// session-key block meanwhile, while the first still waits. Once the lock
// is let go, both are served.
void recordLockHoldsNoOtherExchange() {
    WorkDir dir;
    const int port = freePort();
    auto server = serverWith(dir, port, confFor(port));
    testsupport::Descriptor lock = heldLock(dir.file(kRecord + ".lock"));
    ASSERT_TRUE(lock);
    auto waiting = pastServerBlock(port);
    waiting->sendOwnBlock();
    Peer other(port);
    const bool otherReachedItsBlock =
        other.receiveServerKey() && other.sendOwnKey() && other.receiveServerBlock();
    EXPECT_TRUE(otherReachedItsBlock) << "a held record lock stopped another exchange";
    EXPECT_FALSE(waiting->closedByServer(Millis(0)))
        << "the waiting client was given up before the other came";
    lock.reset();
    EXPECT_EQ(waiting->request("first"), kEchoPrefix + std::string("first"));
    if (otherReachedItsBlock) {
        other.sendOwnBlock();
        EXPECT_EQ(other.request("second"), kEchoPrefix + std::string("second"));
    }
    stopServer(*server);
}

// The key pair's lock held by a neighbour at start: the start gives up after
// its bound, and SIGINT meanwhile ends it at once.
void pairLockHeldAtStart() {
    WorkDir dir;
    writeFile(dir.file("socket.conf"), confFor(freePort()));
    const testsupport::Descriptor lock = heldLock(dir.file("bin/private.key.lock"));
    ASSERT_TRUE(lock);
    {
        testsupport::Process server(SERVER_BINARY, dir.path());
        std::this_thread::sleep_for(200ms);  // into its wait for the lock
        const auto stopAt = Clock::now();
        server.signal(SIGINT);
        EXPECT_EQ(server.wait(bounded(10s)), std::optional<int>(0))
            << "SIGINT waited for the key pair's lock";
        printLine("[figures] SIGINT while the start waited for the key pair's lock ended it in " +
                  std::to_string(
                      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopAt).count()) +
                  " ms");
    }
    const FailedStart end = startThatFails(SERVER_BINARY, dir);
    EXPECT_EQ(end.status, std::optional<int>(255));
    EXPECT_EQ(end.output,
              "TCP: Could not lock the key pair: bin/private.key.lock is held by another program\n");
}

// ---- 5, 6: files reached through links ----

void allowListLinkedToNothing() {
    WorkDir dir;
    ASSERT_EQ(::symlink("/nonexistent/authorized_clients", dir.file("bin/authorized_clients").c_str()), 0);
    const int port = freePort();
    auto server = serverWith(dir, port, confFor(port));
    auto outsider = pastServerKey(port);
    EXPECT_TRUE(outsider->sendOwnKey());
    EXPECT_TRUE(outsider->closedByServer(bounded(30s))) << "an outsider was served";
    EXPECT_EQ(outsider->bytesSeen(), 0u);
    EXPECT_TRUE(readsLine(*server, "TCP: Refused client " + fingerprintOf(outsider->ownPublicKey()) +
                                       ": bin/authorized_clients cannot be read"));
}

void privateKeyLinkedToAFileOpenToOthers() {
    WorkDir dir;
    const std::string target = dir.file("keys/private.key");
    ASSERT_EQ(::mkdir(dir.file("keys").c_str(), 0755), 0);
    {
        // A first start makes the pair.
        const int port = freePort();
        auto first = serverWith(dir, port, confFor(port));
        stopServer(*first);
    }
    ASSERT_EQ(::rename(dir.file("bin/private.key").c_str(), target.c_str()), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    ASSERT_EQ(::symlink(target.c_str(), dir.file("bin/private.key").c_str()), 0);
    const int port = freePort();
    writeFile(dir.file("socket.conf"), confFor(port));
    ServerProcess server(dir, port, ServerProcess::Start::asSetUp);
    std::vector<std::string> lines;
    EXPECT_TRUE(waitUntilListening(server.process(), port, lines));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), loglines::privateKeyTightened("bin/private.key", "0644"));
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << "the key's own file is still open to others";
    stopServer(server);

    // Run by a user that cannot change the target, the key is not used.
    if (!isRoot()) GTEST_SKIP() << "running the server as another user needs root";
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    giveToNobody(dir);
    const FailedStart refused = startThatFails("/usr/bin/setpriv", dir, asNobody(SERVER_BINARY));
    EXPECT_EQ(refused.status, std::optional<int>(255));
    EXPECT_EQ(
        refused.output,
        "TCP: Private key file bin/private.key is open to others (mode 0644) and could not be made 0600\n");
}

mode_t modeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// A file of bin/ moved to elsewhere/ with the given mode and reached through
// a link at its old name; the file's own name in the lines about it.
struct LinkedFile {
    std::string name;
    std::string what;
    mode_t mode;
    std::string was, now;
    std::string target(const WorkDir& dir) const { return dir.file("elsewhere/" + name.substr(4)); }
    std::string lineName() const { return what + " " + name; }
};

void linkElsewhere(const WorkDir& dir, const LinkedFile& file) {
    ::mkdir(dir.file("elsewhere").c_str(), 0755);
    if (::access(dir.file(file.name).c_str(), F_OK) != 0) writeFile(dir.file(file.name), "");
    ASSERT_EQ(::rename(dir.file(file.name).c_str(), file.target(dir).c_str()), 0);
    ASSERT_EQ(::chmod(file.target(dir).c_str(), file.mode), 0);
    ASSERT_EQ(::symlink(file.target(dir).c_str(), dir.file(file.name).c_str()), 0);
}

// Every file of bin/ and elsewhere/ made nobody's, at 0644 (a private key
// 0600), as the files of a server run as nobody are.
void giveFilesToNobody(const WorkDir& dir) {
    giveToNobody(dir);
    ::chown(dir.file("elsewhere").c_str(), 65534, 65534);
    for (const std::string directory : {"bin", "elsewhere"})
        for (const auto& entry : std::filesystem::directory_iterator(dir.file(directory))) {
            if (entry.is_symlink()) continue;
            const std::string path = entry.path().string();
            const bool privateKey = entry.path().filename().string().rfind("private", 0) == 0 &&
                                    entry.path().extension() == ".key";
            ::chown(path.c_str(), 65534, 65534);
            ::chmod(path.c_str(), privateKey ? 0600 : 0644);
        }
}

// The target of file made root's again and open to everyone, which a server
// run as nobody cannot change.
void openToEveryoneAsRoot(const WorkDir& dir, const LinkedFile& file) {
    ASSERT_EQ(::chown(file.target(dir).c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(file.target(dir).c_str(), 0666), 0);
}

// The files a start opens, each through a link to a file others may write,
// in the order it opens them: each is tightened at its target with its
// line. Then, run as nobody, a target it cannot change ends the start.
void serverFilesLinkedToFilesOthersMayWrite() {
    WorkDir dir;
    const int port = freePort();
    {
        auto first = serverWith(dir, port, confFor(port));
        stopServer(*first);
    }
    // A record kept for a retired pair: read only if that pair returns.
    const std::string keptRecord = kRecord + "." + std::string(64, 'a');
    writeFile(dir.file(keptRecord), "the record of a retired pair\n");
    const std::vector<LinkedFile> files = {
        {"bin/private.key.lock", "Lock file", 0660, "0660", "0640"},
        {"bin/public.key", "Public key file", 0666, "0666", "0644"},
        {kRecord + ".lock", "Lock file", 0606, "0606", "0604"},
        {keptRecord, "Replay record file", 0666, "0666", "0644"},
        {kRecord, "Replay record file", 0662, "0662", "0640"},
    };
    for (const LinkedFile& file : files) linkElsewhere(dir, file);
    std::vector<std::string> expected;
    for (const LinkedFile& file : files)
        expected.push_back("TCP: " + loglines::fileTightened(file.lineName(), file.was, file.now));
    {
        ServerProcess server(dir, port, ServerProcess::Start::asSetUp);
        std::vector<std::string> lines;
        EXPECT_TRUE(waitUntilListening(server.process(), port, lines)) << server.errors();
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string& line) {
                                       return line.find(" open to others ") == std::string::npos;
                                   }),
                    lines.end());
        EXPECT_EQ(lines, expected);
        for (const LinkedFile& file : files)
            EXPECT_EQ(modeOf(file.target(dir)), file.mode & 0755) << file.name << " is still open to others";
        EXPECT_TRUE(served(port)) << "the record through its link took no session";
        stopServer(server);
    }

    if (!isRoot()) GTEST_SKIP() << "running the server as another user needs root";
    for (const LinkedFile& file : files) {
        SCOPED_TRACE(file.name);
        giveFilesToNobody(dir);
        openToEveryoneAsRoot(dir, file);
        const FailedStart refused = startThatFails("/usr/bin/setpriv", dir, asNobody(SERVER_BINARY));
        EXPECT_EQ(refused.status, std::optional<int>(255));
        EXPECT_EQ(refused.output,
                  "TCP: " + loglines::fileNotTightened(file.lineName(), "0666", "0644") + "\n");
        EXPECT_EQ(modeOf(file.target(dir)), 0666u);
    }
}

// The allow-list is read at the first client: one others may write is tightened
// before it is read; one that cannot be refuses even a client it lists.
void allowListLinkedToAFileOthersMayWrite() {
    WorkDir dir;
    const LinkedFile list{"bin/authorized_clients", "Allow-list file", 0666, "0666", "0644"};
    writeFile(dir.file(list.name), "# no one yet\n");
    linkElsewhere(dir, list);
    const int port = freePort();
    {
        auto server = serverWith(dir, port, confFor(port));
        auto outsider = pastServerKey(port);
        EXPECT_TRUE(outsider->sendOwnKey());
        EXPECT_TRUE(outsider->closedByServer(bounded(30s))) << "an outsider was served";
        std::vector<std::string> seen;
        EXPECT_TRUE(server->readUntil(loglines::refusedUnlisted(fingerprintOf(outsider->ownPublicKey())),
                                      seen, bounded(30s)));
        EXPECT_NE(std::find(seen.begin(), seen.end(),
                            "TCP: " + loglines::fileTightened(list.lineName(), "0666", "0644")),
                  seen.end());
        EXPECT_EQ(modeOf(list.target(dir)), 0644u);
        stopServer(*server);
    }

    if (!isRoot()) GTEST_SKIP() << "running the server as another user needs root";
    giveFilesToNobody(dir);
    openToEveryoneAsRoot(dir, list);
    testsupport::Process server("/usr/bin/setpriv", dir.path(), asNobody(SERVER_BINARY));
    ASSERT_TRUE(waitUntilListening(server, port)) << server.stderrText();
    auto listed = pastServerKey(port);
    const std::string fingerprint = fingerprintOf(listed->ownPublicKey());
    writeFile(list.target(dir), fingerprint + "\n");
    EXPECT_TRUE(listed->sendOwnKey());
    EXPECT_TRUE(listed->closedByServer(bounded(30s))) << "served on a list others may write";
    EXPECT_EQ(listed->bytesSeen(), 0u);
    std::vector<std::string> seen;
    EXPECT_TRUE(server.readLinesUntil(
        "TCP: Refused client " + fingerprint + ": " + loglines::fileNotTightened(list.name, "0666", "0644"),
        seen, bounded(30s)));
    EXPECT_EQ(modeOf(list.target(dir)), 0666u);
    server.signal(SIGINT);
    EXPECT_EQ(server.wait(bounded(10s)), std::optional<int>(0));
}

// The client's pins: a file others may write is tightened before a pin is
// looked up or written; one that cannot be ends the exchange before the
// client's key goes out.
void pinFileLinkedToAFileOthersMayWrite() {
    ServerProcess server;
    ASSERT_TRUE(server.ready());
    WorkDir clientDir;
    const LinkedFile pins{"bin/known_servers", "Pin file", 0666, "0666", "0644"};
    linkElsewhere(clientDir, pins);
    {
        testsupport::Process client(CLIENT_BINARY, clientDir.path());
        client.write(clientconsole::hostAndPort(server.port()) + "hello\nexit\n");
        EXPECT_EQ(client.wait(bounded(30s)), std::optional<int>(0));
        EXPECT_EQ(client.readToEnd(bounded(5s)), clientconsole::echoedOnce("hello"));
        EXPECT_EQ(linesOf(withoutFirstContactNotices(client.stderrText())),
                  std::vector<std::string>{loglines::fileTightened(pins.lineName(), "0666", "0644")});
    }
    EXPECT_EQ(modeOf(pins.target(clientDir)), 0644u);
    EXPECT_EQ(linesOf(readFile(pins.target(clientDir))).size(), 1u) << "the first contact was not pinned";

    if (!isRoot()) GTEST_SKIP() << "running the client as another user needs root";
    giveFilesToNobody(clientDir);
    openToEveryoneAsRoot(clientDir, pins);
    const std::string pinned = readFile(pins.target(clientDir));
    testsupport::Process client("/usr/bin/setpriv", clientDir.path(), asNobody(CLIENT_BINARY));
    client.write(clientconsole::hostAndPort(server.port()) + "hello\nexit\n");
    EXPECT_EQ(client.wait(bounded(30s)), std::optional<int>(255));
    EXPECT_EQ(client.readToEnd(bounded(5s)), std::string(clientconsole::kConnectedStart) +
                                                 loglines::fileNotTightened(pins.lineName(), "0666", "0644") +
                                                 "\n" + clientconsole::kKeyExchangeFailed);
    EXPECT_EQ(modeOf(pins.target(clientDir)), 0666u);
    EXPECT_EQ(readFile(pins.target(clientDir)), pinned);
}

// ---- 7: one host, one pin; no port beyond 16 bits ----

void otherSpellingsOfAPinnedHost() {
    WorkDir clientDir;
    const int port = freePort();
    writeFile(clientDir.file("bin/known_servers"),
              "127.0.0.1 " + std::to_string(port) + " " + "SHA256:" + std::string(42, 'Q') + "A\n" +
                  "localhost " + std::to_string(port) + " SHA256:" + std::string(42, 'Q') + "A\n");
    WorkDir serverDir;
    auto server = serverWith(serverDir, port, confFor(port));
    for (const std::string host : {"127.1", "2130706433", "0x7f.1", "LOCALHOST", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        testsupport::Process client(CLIENT_BINARY, clientDir.path());
        client.write(host + "\n" + std::to_string(port) + "\nhello\n");
        client.closeStdin();
        EXPECT_EQ(client.wait(bounded(30s)), std::optional<int>(255));
        const std::string output = client.readToEnd(bounded(5s));
        EXPECT_NE(output.find("Server key mismatch: "), std::string::npos) << output;
        // The cause line says the mismatch itself, and there is no notice of
        // a first contact.
        for (const std::string& line : linesOf(withoutFirstContactNotices(client.stderrText())))
            EXPECT_EQ(line.rfind("client: Server key mismatch: ", 0), 0u) << line;
        EXPECT_EQ(client.stderrText().find("First contact"), std::string::npos) << "a silent first contact";
    }
    EXPECT_EQ(linesOf(readFile(clientDir.file("bin/known_servers"))).size(), 2u) << "a pin was added";
}

void portsThatAreNoPorts() {
    WorkDir dir;
    writeFile(dir.file("socket.conf"), "bind-ip = 127.0.0.1\nport = 70000\n");
    const FailedStart server = startThatFails(SERVER_BINARY, dir);
    EXPECT_EQ(server.status, std::optional<int>(255));
    EXPECT_EQ(server.output, "TCP: Configuration couldn't be loaded\n") << "70000 is port 4464 modulo 65536";

    testsupport::Process client(CLIENT_BINARY, dir.path());
    client.write("127.0.0.1\n70946\nhello\n");
    EXPECT_EQ(client.wait(bounded(30s)), std::optional<int>(255));
    EXPECT_EQ(client.readToEnd(bounded(5s)), "Created socket\nHostname: Port: Invalid port\n");
    EXPECT_EQ(readFile(dir.file("bin/known_servers")), "") << "a port that is none was pinned";
}

// ---- 8: text that reads one way only ----

void textThatReadsTwoWays() {
    ServerProcess server;
    ASSERT_TRUE(server.ready());
    Peer peer(server.port());
    ASSERT_TRUE(peer.exchangeKeys());
    const std::string request =
        "a\\nb \xc2\x9b"
        "2J \xe2\x80\xa8 \xe2\x80\xae"
        "txt \x9b";
    EXPECT_EQ(peer.request(request), kEchoPrefix + request);
    EXPECT_TRUE(readsLine(server, "TCP: Worker 0 received: a\\\\nb \\u009b2J \\u2028 \\u202etxt \\x9b"));

    WorkDir clientDir;
    testsupport::Process client(CLIENT_BINARY, clientDir.path());
    client.write(clientconsole::hostAndPort(server.port()) + "C:\\new\\table\nexit\n");
    EXPECT_EQ(client.wait(bounded(30s)), std::optional<int>(0));
    EXPECT_EQ(client.readToEnd(bounded(5s)), clientconsole::echoedOnce("C:\\\\new\\\\table"));
}

// A request typed to the real client whose bidirectional controls would
// show the log's and the console's text in an order other than the one it
// holds (after U+202E, "exe.txt" reads "txt.exe"): both lines show every
// control as its escape.
void bidirectionalMarksThroughBothPrograms() {
    ServerProcess server;
    ASSERT_TRUE(server.ready());
    const std::string typed =
        "invoice \xe2\x80\xae"
        "exe.txt \xe2\x80\x8f"
        "rtl \xd8\x9c"
        "alm \xe2\x80\x8e"
        "ltr";
    const std::string shown = "invoice \\u202eexe.txt \\u200frtl \\u061calm \\u200eltr";
    WorkDir clientDir;
    testsupport::Process client(CLIENT_BINARY, clientDir.path());
    client.write(clientconsole::hostAndPort(server.port()) + typed + "\nexit\n");
    EXPECT_EQ(client.wait(bounded(30s)), std::optional<int>(0));
    EXPECT_EQ(client.readToEnd(bounded(5s)), clientconsole::echoedOnce(shown));
    EXPECT_TRUE(readsLine(server, "TCP: Worker 0 received: " + shown));
}

// ---- 9: damage and stalls around the record and the pins ----

void damagedRecordHeader() {
    WorkDir dir;
    const int port = freePort();
    const RecordedSession recorded = sessionOfAStoppedServer(dir, port);
    std::string record = readFile(dir.file(kRecord));
    record[10] = record[10] == 'x' ? 'y' : 'x';
    writeFile(dir.file(kRecord), record);
    const FailedStart end = startThatFails(SERVER_BINARY, dir);
    EXPECT_EQ(end.status, std::optional<int>(255)) << "a server started on a damaged record";
    EXPECT_EQ(end.output,
              "TCP: The replay record bin/seen_key_blocks is damaged (its first line); it is left "
              "as it is for a look: restore it from a backup or move it away\n");
    EXPECT_EQ(readFile(dir.file(kRecord)), record) << "the damaged record was changed";
}

// The pin line of a first contact crosses a page boundary of a full tmpfs,
// so only its first part fits. It must be cut back, and the next contact
// once space has come back must pin the server, not refuse it.
void pinWrittenShortOnAFullDisk() {
    if (!isRoot()) GTEST_SKIP() << "mounting a small file system needs root";
    ServerProcess server;
    ASSERT_TRUE(server.ready());
    WorkDir clientDir;
    SmallDisk disk(clientDir.file("bin"));
    if (!disk.ok()) GTEST_SKIP() << "could not mount a tmpfs on bin/";
    {
        testsupport::Process keys(CLIENT_BINARY, clientDir.path(), {"--fingerprint"});
        EXPECT_EQ(keys.wait(bounded(60s)), std::optional<int>(0));
    }
    const std::string comment = "#" + std::string(4060, '-') + "\n";
    writeFile(clientDir.file("bin/known_servers"), comment);
    disk.fill();
    {
        testsupport::Process client(CLIENT_BINARY, clientDir.path());
        client.write(clientconsole::hostAndPort(server.port()) + "hello\nexit\n");
        EXPECT_EQ(client.wait(bounded(30s)), std::optional<int>(0));
        EXPECT_NE(client.stderrText().find("could not be pinned"), std::string::npos) << client.stderrText();
    }
    disk.free();
    EXPECT_EQ(readFile(clientDir.file("bin/known_servers")), comment) << "a part of a pin was left";
    testsupport::Process client(CLIENT_BINARY, clientDir.path());
    client.write(clientconsole::hostAndPort(server.port()) + "hello\nexit\n");
    EXPECT_EQ(client.wait(bounded(30s)), std::optional<int>(0)) << "the server refused as a mismatch";
    EXPECT_EQ(client.readToEnd(bounded(5s)), clientconsole::echoedOnce("hello"));
}

// A pin line cut short by an older writer is reported and passed over.
void pinCutShortIsNoMismatch() {
    ServerProcess server;
    ASSERT_TRUE(server.ready());
    WorkDir clientDir;
    writeFile(clientDir.file("bin/known_servers"),
              "127.0.0.1 " + std::to_string(server.port()) + " SHA256:abc\n");
    testsupport::Process client(CLIENT_BINARY, clientDir.path());
    client.write(clientconsole::hostAndPort(server.port()) + "hello\nexit\n");
    EXPECT_EQ(client.wait(bounded(30s)), std::optional<int>(0)) << "a pin cut short read as a mismatch";
    EXPECT_EQ(client.readToEnd(bounded(5s)), clientconsole::echoedOnce("hello"));
    EXPECT_NE(client.stderrText().find("Skipped line 1 of bin/known_servers: not a pin"), std::string::npos)
        << client.stderrText();
}

void keyFilesOnAFullDiskLeaveNoTemporaryFile() {
    if (!isRoot()) GTEST_SKIP() << "mounting a small file system needs root";
    WorkDir dir;
    SmallDisk disk(dir.file("bin"));
    if (!disk.ok()) GTEST_SKIP() << "could not mount a tmpfs on bin/";
    disk.fill();
    writeFile(dir.file("socket.conf"), confFor(freePort()));
    const FailedStart end = startThatFails(SERVER_BINARY, dir);
    EXPECT_EQ(end.status, std::optional<int>(255));
    EXPECT_EQ(end.output, "TCP: Could not write key file bin/private.key\n");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("bin")))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"filler", "private.key.lock"})) << "a temporary file was left";
}

// ---- 10: a public exponent the wire does not carry ----

void peerKeyWithAnotherExponent() {
    ServerProcess server;
    ASSERT_TRUE(server.ready());
    for (const CryptoPP::Integer& exponent :
         {CryptoPP::Integer(65537), (CryptoPP::Integer::Power2(1000) + 1)}) {
        auto peer = pastServerKey(server.port());
        EXPECT_TRUE(peer->sendRaw(plainFrame(publicKeyMessage(peer->ownPublicKey().GetModulus(), exponent))));
        EXPECT_TRUE(peer->closedByServer(bounded(30s))) << "the server went on with the key";
        EXPECT_EQ(peer->bytesSeen(), 0u) << "the server encrypted a block under exponent " << exponent;
    }
    EXPECT_TRUE(served(server.port()));
}

struct Attack {
    std::string name;
    std::function<void()> run;
};

const std::vector<Attack> kAttacks = {
    {"1 an impostor shows the pinned key and answers a request it cannot read", impostorShowingThePinnedKey},
    {"2 a recorded session replayed after a key-pair roll-back", replayAfterAKeyPairRollBack},
    {"2 a private key that cannot be read for a moment", unreadablePrivateKeyForAMoment},
    {"3 sessions past the replay record's limit", recordAtItsLimit},
    {"3 a full disk under the replay record", recordOnAFullDisk},
    {"4 the record lock held by a neighbour, and SIGINT meanwhile", recordLockHeldByANeighbour},
    {"4 a record lock held by a neighbour holds no other exchange", recordLockHoldsNoOtherExchange},
    {"4 the key pair's lock held by a neighbour at start, and SIGINT meanwhile", pairLockHeldAtStart},
    {"5 an allow-list that is a link to nothing", allowListLinkedToNothing},
    {"6 a private key reached through a link to a file open to others", privateKeyLinkedToAFileOpenToOthers},
    {"6 the server's other files reached through links to files others may write",
     serverFilesLinkedToFilesOthersMayWrite},
    {"6 an allow-list reached through a link to a file others may write",
     allowListLinkedToAFileOthersMayWrite},
    {"6 a pin file reached through a link to a file others may write", pinFileLinkedToAFileOthersMayWrite},
    {"7 other spellings of a pinned host", otherSpellingsOfAPinnedHost},
    {"7 ports beyond 16 bits in socket.conf and at the prompt", portsThatAreNoPorts},
    {"8 text that reads two ways in the log and on the console", textThatReadsTwoWays},
    {"8 bidirectional marks typed to the real client, in the log and on the console",
     bidirectionalMarksThroughBothPrograms},
    {"9 one damaged byte in the record's first line", damagedRecordHeader},
    {"9 a pin written short on a full disk", pinWrittenShortOnAFullDisk},
    {"9 a pin line cut short", pinCutShortIsNoMismatch},
    {"9 key files on a full disk leave no temporary file", keyFilesOnAFullDiskLeaveNoTemporaryFile},
    {"10 a peer key with another public exponent", peerKeyWithAnotherExponent},
};

class IdentityAttacks : public ::testing::TestWithParam<Attack> {};

TEST_P(IdentityAttacks, FailsAgainstTheRealPrograms) {
    const int failuresBefore = failuresSoFar();
    try {
        GetParam().run();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the row threw: " << error.what();
    } catch (const SocketException& error) {
        ADD_FAILURE() << "the row threw: " << error.getMessage();
    }
    printLine("[attack] " + GetParam().name + ": " +
              (failuresSoFar() > failuresBefore ? "SUCCEEDED" : "refused"));
}

std::string rowName(const ::testing::TestParamInfo<Attack>& info) {
    std::string name;
    for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, IdentityAttacks, ::testing::ValuesIn(kAttacks), rowName);

}  // namespace
