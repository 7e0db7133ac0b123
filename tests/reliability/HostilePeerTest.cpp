// SPDX-License-Identifier: MIT
// Hostile peers against the real server. Every attack in the table is
// followed by a well-behaved client that must still be served, and the
// server's console must hold exactly the lines that the attack and that
// client account for. After the whole table the server's descriptors and
// threads must be back to their idle counts and its memory close to idle.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BytePatterns.h"
#include "CommandWords.h"
#include "InterleavedLog.h"
#include "LogLines.h"
#include "PeerStages.h"
#include "Report.h"
#include "ServerProcess.h"

namespace {

using namespace reliability;
using Clock = std::chrono::steady_clock;

using loglines::Worker;
const std::string& kConnected = loglines::kClientConnected;
const std::string& kUnexpected = loglines::kClosedUnexpectedly;
const std::string& kReadFailed = loglines::kReadFailed;
const long kMemoryAllowanceKiB = 64 * 1024;
const std::string kLargestBody = "2147483632";  // the largest multiple of 16 a signed 32-bit count holds
const std::string& kAcceptFailed = loglines::kAcceptFailed;
const auto kExchangeDeadline = TCPSocket::kKeyExchangeTimeLimit;

// The lines of an attack's k-th session.
std::string received(int k, const std::string& text) { return loglines::received(Worker::nth(k), text); }
std::string terminated(int k) { return loglines::terminated(Worker::nth(k)); }

// A session's console lines, by the way it ends.
std::vector<LinePattern> served(int k) { return {kConnected, received(k, "hello"), terminated(k)}; }
std::vector<LinePattern> broken(int k, const LinePattern& reason) {
    return {kConnected, reason, kUnexpected, terminated(k)};
}

// Everything an attack can reach while it runs.
struct Scene {
    ServerProcess& server;
    std::vector<std::string>& log;  // console lines read during this attack
    CryptoPP::RSAFunction serverKey;
    int firstWorker;
    int port() const { return server.port(); }
    // Reads console lines into log until this one ("{k}" as in the patterns).
    bool awaitLine(const LinePattern& line) {
        return server.readUntil(loglines::withWorkerIds(line, firstWorker), log, bounded(30s));
    }
    // The same for the first line that starts with start.
    bool awaitLineStartingWith(const std::string& start) {
        for (;;) {
            auto line = server.nextLine(bounded(30s));
            if (!line) return false;
            log.push_back(*line);
            if (line->rfind(start, 0) == 0) return true;
        }
    }
};

struct Attack {
    std::string name;
    // Returns a peer to hold open while the well-behaved client is served,
    // or nothing.
    std::function<std::unique_ptr<Peer>(Scene&)> run;
    // The attack's own console lines, in order; "{k}" is its k-th session.
    std::vector<LinePattern> log;
    std::vector<LinePattern> ignorable = {};
    // Sessions whose console lines the attack checks itself, because no
    // order of them can be foreseen.
    int sessionsCheckedByItself = 0;
};

// ---- Steps and checks the attacks share ----

std::string ask(Peer& peer, const std::string& message) {
    try {
        return peer.request(message);
    } catch (const SocketException& error) {
        return "<" + error.getMessage() + ">";
    }
}

void expectServed(Peer& peer) {
    EXPECT_EQ(ask(peer, "hello"), kEchoPrefix + std::string("hello"));
    EXPECT_EQ(ask(peer, kExitCommand), kOkReply);
    EXPECT_TRUE(peer.closedByServer(bounded(30s))) << "the server kept the connection after \"exit\"";
}

// Refused during the key exchange: closed, and not one byte sent first.
void expectDroppedSilently(Peer& peer) {
    EXPECT_TRUE(peer.closedByServer(bounded(30s))) << "the server kept the connection";
    EXPECT_EQ(peer.bytesSeen(), 0u) << "the server sent bytes to a peer it refused";
}

// The rest of the key exchange, for a peer whose public key went out.
void completeExchange(Peer& peer) {
    EXPECT_TRUE(peer.receiveServerBlock());
    peer.sendOwnBlock();
}

// How the server must take what an attack sent during the key exchange.
enum class Outcome { dropped, served };

void expectOutcome(Peer& peer, Outcome outcome) {
    if (outcome == Outcome::served)
        expectServed(peer);
    else
        expectDroppedSilently(peer);
}

std::vector<LinePattern> logOf(Outcome outcome) {
    return outcome == Outcome::served ? served(0) : std::vector<LinePattern>{};
}

std::string ownKeyText(Peer& peer) {
    return publicKeyMessage(peer.ownPublicKey().GetModulus(), peer.ownPublicKey().GetPublicExponent());
}

std::string sessionKeyPlaintext(Peer& peer, char separator = ' ') {
    return peer.ownKey() + separator + peer.ownIV();
}

// ---- Attack builders ----

// A plain-frame header the server must refuse at once: fed on byte by byte
// afterwards, a reader still waiting for more would keep the connection.
Attack badHeader(const std::string& name, const std::string& bytes, char filler) {
    return {name,
            [bytes, filler](Scene& scene) {
                auto peer = pastServerKey(scene.port());
                EXPECT_TRUE(peer->sendRaw(bytes));
                EXPECT_TRUE(peer->droppedWhileFed(filler, 60, 100ms))
                    << "the server went on reading the frame";
                EXPECT_EQ(peer->bytesSeen(), 0u);
                return std::unique_ptr<Peer>();
            },
            {}};
}

// Our public-key frame, or one in its place.
Attack publicKeyFrame(const std::string& name, Outcome outcome, std::function<std::string(Peer&)> frameOf) {
    return {name,
            [outcome, frameOf](Scene& scene) {
                auto peer = pastServerKey(scene.port());
                EXPECT_TRUE(peer->sendRaw(frameOf(*peer)));
                if (outcome == Outcome::served) completeExchange(*peer);
                expectOutcome(*peer, outcome);
                return std::unique_ptr<Peer>();
            },
            logOf(outcome)};
}

// A public key in a proper frame that the server must refuse.
Attack badPublicKey(const std::string& name, std::function<std::string(Peer&)> textOf) {
    return publicKeyFrame(name, Outcome::dropped, [textOf](Peer& peer) { return plainFrame(textOf(peer)); });
}

// A block in place of our session-key block.
Attack sessionBlock(const std::string& name, Outcome outcome,
                    std::function<std::string(Scene&, Peer&)> blockOf) {
    return {name,
            [outcome, blockOf](Scene& scene) {
                auto peer = pastServerBlock(scene.port());
                EXPECT_TRUE(peer->sendRaw(blockOf(scene, *peer)));
                expectOutcome(*peer, outcome);
                return std::unique_ptr<Peer>();
            },
            logOf(outcome)};
}

// Bytes sent once the session runs; the server must end the session.
Attack badFrame(const std::string& name, std::function<std::string(Peer&)> bytesOf, bool thenEndStream,
                const LinePattern& reason) {
    return {name,
            [bytesOf, thenEndStream](Scene& scene) {
                auto peer = inSession(scene.port());
                EXPECT_TRUE(peer->sendRaw(bytesOf(*peer)));
                if (thenEndStream) peer->endStream();
                EXPECT_TRUE(peer->closedByServer(bounded(30s))) << "the server kept the session";
                return std::unique_ptr<Peer>();
            },
            broken(0, reason)};
}

// Bytes sent once the session runs, and then silence: the server must wait
// without harm while others are served; the peer leaves afterwards.
Attack heldFrame(const std::string& name, std::function<std::string(Peer&)> bytesOf) {
    return {name,
            [bytesOf](Scene& scene) {
                auto peer = inSession(scene.port());
                EXPECT_TRUE(peer->sendRaw(bytesOf(*peer)));
                // The server unwraps the block after the peer's side of the
                // exchange has ended: the session, and so its worker number,
                // comes before the next client's only once its line is out.
                EXPECT_TRUE(scene.awaitLine(kConnected));
                return peer;
            },
            broken(0, kReadFailed)};
}

// A request that must come back byte for byte, while the log shows it on one
// line as shown.
Attack loggedRequest(const std::string& name, const std::string& request, const std::string& shown) {
    return {name,
            [request](Scene& scene) {
                auto peer = inSession(scene.port());
                const std::string reply = ask(*peer, request);
                EXPECT_TRUE(reply == kEchoPrefix + request) << "a reply of " << reply.size() << " bytes";
                EXPECT_EQ(ask(*peer, kExitCommand), kOkReply);
                return std::unique_ptr<Peer>();
            },
            {kConnected, received(0, shown), terminated(0)}};
}

// Opens count connections and leaves each at once, in the way leave says.
// The failed exchanges write no line of their own (their bursts' lines are
// not foreseeable here, and the flood tests count them); the next client
// shows that the loop still turns.
Attack flood(const std::string& name, int count, std::function<void(Descriptor&)> leave) {
    return {name,
            [count, leave](Scene& scene) {
                int failed = 0;
                for (int i = 0; i < count; ++i) {
                    Descriptor connection = rawConnect(scene.port(), bounded(10s));
                    if (connection)
                        leave(connection);
                    else
                        ++failed;
                }
                EXPECT_EQ(failed, 0) << "connections refused";
                return std::unique_ptr<Peer>();
            },
            {}};
}

void closeAtOnce(Descriptor& connection) { connection.reset(); }

// Many connections started together and abandoned before the server gets to
// most of them.
std::unique_ptr<Peer> burst(Scene& scene) {
    std::vector<int> fds;
    for (int i = 0; i < 30; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopbackAddress(scene.port());
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fds.push_back(fd);
    }
    for (int fd : fds) ::close(fd);
    return nullptr;
}

std::unique_ptr<Peer> leaveAfterServerKey(Scene& scene) {
    for (int i = 0; i < scaled(50); ++i) pastServerKey(scene.port())->close();
    return nullptr;
}

// Our public key one byte a second, with a well-behaved client queued behind
// it: the exchange as a whole is bounded, however the bytes are spaced, so
// the dripping peer is dropped at the deadline and the client gets in then.
std::unique_ptr<Peer> dripPublicKey(Scene& scene) {
    auto peer = pastServerKey(scene.port());
    const auto accepted = Clock::now();
    const std::string key = ownKeyText(*peer);
    EXPECT_TRUE(peer->sendRaw(std::to_string(key.size()) + std::string(1, '\0')));
    auto queued = std::async(std::launch::async, [&scene] {
        std::this_thread::sleep_for(1s);
        Peer client(scene.port());
        const auto arrived = Clock::now();
        EXPECT_TRUE(client.exchangeKeys()) << "the queued client was refused";
        const auto waited = Clock::now() - arrived;
        expectServed(client);
        return waited;
    });
    EXPECT_TRUE(peer->droppedWhileFed('1', 30, 1s)) << "the dripping peer was never dropped";
    const auto dropped = Clock::now() - accepted;
    EXPECT_GE(dropped, kExchangeDeadline - 1s);
    EXPECT_LE(dropped, kExchangeDeadline + bounded(2s)) << "dropped only after the deadline";
    EXPECT_LE(queued.get(), kExchangeDeadline + bounded(2s)) << "the queued client waited past the deadline";
    return nullptr;
}

// Stopped and continued (Ctrl-Z, fg) while it waits for our public key: the
// wait goes on for the time left, and the exchange completes.
std::unique_ptr<Peer> stoppedAndContinued(Scene& scene) {
    auto peer = pastServerKey(scene.port());
    scene.server.process().signal(SIGSTOP);
    std::this_thread::sleep_for(300ms);
    scene.server.process().signal(SIGCONT);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(peer->sendOwnKey());
    completeExchange(*peer);
    expectServed(*peer);
    return nullptr;
}

// So many clients at once at an idle server that a short listen queue would
// overflow: every one waits its turn in the queue and is served within the
// bound a real client puts on the server's public key.
const int kClientsAtOnce = scaled(200);

std::unique_ptr<Peer> clientsAtOnce(Scene& scene) {
    std::atomic<int> waiting{0}, served{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    const auto started = Clock::now();
    for (int i = 0; i < kClientsAtOnce; ++i)
        clients.emplace_back([&] {
            ++waiting;
            while (!go) std::this_thread::sleep_for(1ms);
            try {
                Peer client(scene.port(), bounded(10s));
                if (client.exchangeKeys() && client.request("hello") == kEchoPrefix + std::string("hello") &&
                    client.request(kExitCommand) == kOkReply)
                    ++served;
            } catch (const SocketException&) {
            }
        });
    while (waiting < kClientsAtOnce) std::this_thread::sleep_for(1ms);
    go = true;
    for (auto& client : clients) client.join();
    const auto ms = std::chrono::duration_cast<Millis>(Clock::now() - started).count();
    EXPECT_EQ(served, kClientsAtOnce) << "clients turned away";

    // Their lines interleave in no foreseeable order: counted here instead.
    int connected = 0, echoed = 0, ended = 0;
    while (ended < served) {
        auto line = scene.server.nextLine(bounded(30s));
        if (!line) break;
        if (*line == kConnected)
            ++connected;
        else if (loglines::isReceived(*line) && loglines::requestShownIn(*line) == "hello")
            ++echoed;
        else if (loglines::isTerminated(*line))
            ++ended;
        // Bursts of earlier rows end a quiet second after their last
        // refusal, wherever the log is by then.
        else if (!loglines::isThreadsFreed(*line) && *line != loglines::kServerSleeping &&
                 !loglines::isBurstLine(*line))
            ADD_FAILURE() << "unexpected line " << *line;
    }
    EXPECT_EQ(connected, kClientsAtOnce);
    EXPECT_EQ(echoed, kClientsAtOnce);
    EXPECT_EQ(ended, kClientsAtOnce);
    printLine("[figures] " + std::to_string(served) + " of " + std::to_string(kClientsAtOnce) +
              " clients arriving at once served in " + std::to_string(ms) + " ms");
    return nullptr;
}

#ifndef SANITIZED_BUILD
// The highest descriptor number of a socket the process has open: that of
// the connection accepted last. Descriptors it inherited may lie above.
int highestSocketDescriptor(pid_t pid) {
    int highest = -1;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        if (std::filesystem::read_symlink(entry.path(), ignored).string().rfind("socket:", 0) == 0)
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    return highest;
}

// Five sessions open and no descriptor left: the sessions go on, the accept
// loop logs why it cannot take the next client and tries again, and serves
// that client once a descriptor is free.
std::unique_ptr<Peer> descriptorsExhausted(Scene& scene) {
    std::vector<std::unique_ptr<Peer>> open;
    for (int i = 0; i < 5; ++i) {
        open.push_back(inSession(scene.port()));
        // As with the idle sessions below: a session has its worker number
        // only once its line is out.
        if (i < 4) {
            EXPECT_TRUE(scene.awaitLine(kConnected));
        }
    }
    EXPECT_TRUE(scene.awaitLine(loglines::kServerSleeping));
    auto queued = std::make_unique<Peer>(scene.port());

    // A new descriptor must be numbered below the limit. With the limit at
    // the last session's, the descriptor that session gives back is of no
    // use; the first session's is.
    const pid_t pid = scene.server.process().pid();
    rlimit before{};
    EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0) << "no access to the server's limits";
    rlimit exhausted = before;
    exhausted.rlim_cur = static_cast<rlim_t>(highestSocketDescriptor(pid));
    EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, &exhausted, nullptr), 0);

    EXPECT_EQ(ask(*open[4], kExitCommand), kOkReply);
    EXPECT_TRUE(scene.awaitLine(terminated(4)));
    EXPECT_TRUE(scene.awaitLineStartingWith(kAcceptFailed)) << "no line says why the client waits";
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(queued->hasPendingBytes()) << "served without a descriptor";
    EXPECT_EQ(ask(*open[1], "hello"), kEchoPrefix + std::string("hello")) << "a session stopped working";

    // A worker logs its end after its reply: waiting for that line keeps
    // the log in the order the table expects.
    EXPECT_EQ(ask(*open[0], kExitCommand), kOkReply);
    EXPECT_TRUE(scene.awaitLine(terminated(0)));
    EXPECT_TRUE(queued->exchangeKeys()) << "not served once a descriptor was free";
    EXPECT_EQ(ask(*queued, "hello"), kEchoPrefix + std::string("hello"));
    EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
    for (int i : {1, 2, 3}) {
        EXPECT_EQ(ask(*open[i], kExitCommand), kOkReply);
        EXPECT_TRUE(scene.awaitLine(terminated(i)));
    }
    EXPECT_EQ(ask(*queued, kExitCommand), kOkReply);
    EXPECT_TRUE(scene.awaitLine(terminated(5)));
    return nullptr;
}

std::vector<LinePattern> descriptorsExhaustedLog() {
    return {kConnected,    kConnected,           kConnected,    kConnected,   kConnected,
            terminated(4), received(1, "hello"), terminated(0), kConnected,   received(5, "hello"),
            terminated(1), terminated(2),        terminated(3), terminated(5)};
}
#endif

std::unique_ptr<Peer> silentAtSessionKey(Scene& scene) {
    auto peer = pastServerBlock(scene.port());
    expectDroppedSilently(*peer);
    return nullptr;
}

// Five idle sessions hold every worker; three more clients wait in the
// listen queue and are served, in order, as the sessions end one by one.
std::unique_ptr<Peer> fiveIdleSessions(Scene& scene) {
    std::vector<std::unique_ptr<Peer>> idle;
    for (int i = 0; i < 5; ++i) {
        idle.push_back(inSession(scene.port()));
        // The server unwraps a block after the peer's side of the exchange
        // has ended: a session has its worker number only once its line is out.
        if (i < 4) {
            EXPECT_TRUE(scene.awaitLine(kConnected));
        }
    }
    EXPECT_TRUE(scene.awaitLine(loglines::kServerSleeping));
    std::vector<std::unique_ptr<Peer>> queued;
    for (int i = 0; i < 3; ++i) queued.push_back(std::make_unique<Peer>(scene.port()));
    for (auto& peer : queued) EXPECT_FALSE(peer->hasPendingBytes()) << "a sixth client was served";

    // Each slot that frees up goes to the next client in the queue, which
    // the main thread then waits for: it is served before the next slot frees.
    auto serveQueued = [&](int i) {
        EXPECT_TRUE(queued[i]->exchangeKeys());
        EXPECT_EQ(ask(*queued[i], "hello"), kEchoPrefix + std::string("hello"));
    };
    EXPECT_EQ(ask(*idle[0], kExitCommand), kOkReply);
    EXPECT_TRUE(scene.awaitLine(terminated(0)));
    serveQueued(0);
    idle[1]->reset();
    EXPECT_TRUE(scene.awaitLine(terminated(1)));
    serveQueued(1);
    EXPECT_EQ(ask(*idle[2], kExitCommand), kOkReply);
    EXPECT_TRUE(scene.awaitLine(terminated(2)));
    serveQueued(2);
    for (int i : {3, 4}) {
        EXPECT_EQ(ask(*idle[i], kExitCommand), kOkReply);
        EXPECT_TRUE(scene.awaitLine(terminated(i)));
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ask(*queued[i], kExitCommand), kOkReply);
        EXPECT_TRUE(scene.awaitLine(terminated(5 + i)));
    }
    return nullptr;
}

std::vector<LinePattern> fiveIdleSessionsLog() {
    return {kConnected,           kConnected,    kConnected,           kConnected,    kConnected,
            terminated(0),        kConnected,    received(5, "hello"), kReadFailed,   kUnexpected,
            terminated(1),        kConnected,    received(6, "hello"), terminated(2), kConnected,
            received(7, "hello"), terminated(3), terminated(4),        terminated(5), terminated(6),
            terminated(7)};
}

std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// The bytes below the blank and delete, and how the log shows them.
std::string allControlBytes() {
    std::string bytes;
    for (int b = 0; b < 0x20; ++b) bytes += static_cast<char>(b);
    return bytes + '\x7f';
}
std::string escapedControlBytes() {
    std::string shown;
    for (int b = 0; b < 0x20; ++b) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", b);
        shown += b == '\t' ? "\\t" : b == '\n' ? "\\n" : b == '\r' ? "\\r" : hex;
    }
    return shown + "\\x7f";
}

std::vector<Attack> attacks() {
    const std::string nul(1, '\0');
    std::vector<Attack> table = {
        // Connections that come and go without a word.
        flood("200 connections closed at once", scaled(200), closeAtOnce),
        flood("100 connections reset at once", scaled(100), resetConnection),
        {"30 connections started together and abandoned", burst, {}},
        {"50 peers that leave after the server's public key", leaveAfterServerKey, {}},

        // Plain-frame headers.
        badHeader("header starting with a letter", "x", '1'),
        badHeader("empty header", nul, ' '),
        badHeader("header of eleven digits", "11111111111", '1'),
        badHeader("header of eleven characters with leading zeros", "00000000313", '0'),
        badHeader("negative length", "-1" + nul, ' '),
        badHeader("length 65,537", "65537" + nul, ' '),
        badHeader("length 2,147,483,647", "2147483647" + nul, ' '),
        badHeader("length beyond 32 bits", "9999999999" + nul, ' '),
        publicKeyFrame("ten-character header with leading zeros", Outcome::served,
                       [](Peer& p) {
                           const std::string key = ownKeyText(p);
                           const std::string length = std::to_string(key.size());
                           return plainFrame(std::string(10 - length.size(), '0') + length, key);
                       }),
        // A public-key message is refused from a header that announces more
        // than 1,024 bytes, before any of them is read.
        badHeader("length 1,025", "1025" + nul, ' '),
        badPublicKey("public-key frame of exactly 1,024 bytes, the key padded with blanks",
                     [](Peer& p) {
                         const std::string key = ownKeyText(p);
                         return key + std::string(1024 - key.size(), ' ');
                     }),
        {"public key dripped one byte a second, a client queued behind it", dripPublicKey, served(0)},
        {"server stopped and continued while it waits for a public key", stoppedAndContinued, served(0)},

        // Public keys that fail validation, or that cannot carry the block.
        badPublicKey("even modulus",
                     [](Peer& p) { return publicKeyMessage(p.ownPublicKey().GetModulus() + 1, 17); }),
        badPublicKey("exponent 1",
                     [](Peer& p) { return publicKeyMessage(p.ownPublicKey().GetModulus(), 1); }),
        badPublicKey("even exponent",
                     [](Peer& p) { return publicKeyMessage(p.ownPublicKey().GetModulus(), 16); }),
        badPublicKey("exponent equal to the modulus",
                     [](Peer& p) {
                         return publicKeyMessage(p.ownPublicKey().GetModulus(),
                                                 p.ownPublicKey().GetModulus());
                     }),
        badPublicKey("modulus only", [](Peer& p) { return decimal(p.ownPublicKey().GetModulus()) + "."; }),
        badPublicKey("text without a number", [](Peer&) { return std::string("hello"); }),
        badPublicKey("empty public-key message", [](Peer&) { return std::string(); }),
        badPublicKey("valid 512-bit key",
                     [](Peer&) { return publicKeyMessage(freshKeyPair(512).GetModulus(), 17); }),
        badPublicKey("valid 2048-bit key",
                     [](Peer&) { return publicKeyMessage(freshKeyPair(2048).GetModulus(), 17); }),
        badPublicKey("modulus of 60,000 digits", [](Peer&) { return std::string(60000, '7') + ". 17."; }),

        // Session-key blocks.
        sessionBlock("random block below the modulus", Outcome::dropped,
                     [](Scene&, Peer&) { return std::string(1, '\0') + randomBytes(127, 7); }),
        sessionBlock("block of zeros", Outcome::dropped,
                     [](Scene&, Peer&) { return std::string(128, '\0'); }),
        sessionBlock("block equal to the modulus", Outcome::dropped,
                     [](Scene& s, Peer&) { return bigEndian(s.serverKey.GetModulus(), 128); }),
        sessionBlock("block above the modulus", Outcome::dropped,
                     [](Scene&, Peer&) { return std::string(128, '\xff'); }),
        sessionBlock("block holding 10 bytes", Outcome::dropped,
                     [](Scene& s, Peer&) { return oaepEncrypt(s.serverKey, "0123456789"); }),
        sessionBlock(
            "block holding 32 bytes", Outcome::dropped,
            [](Scene& s, Peer& p) { return oaepEncrypt(s.serverKey, sessionKeyPlaintext(p).substr(0, 32)); }),
        sessionBlock("block wrapped under another key", Outcome::dropped,
                     [](Scene&, Peer& p) { return oaepEncrypt(p.ownPublicKey(), sessionKeyPlaintext(p)); }),
        {"half a block, then end of stream",
         [](Scene& scene) {
             auto peer = pastServerBlock(scene.port());
             EXPECT_TRUE(peer->sendRaw(std::string(64, 'k')));
             peer->endStream();
             expectDroppedSilently(*peer);
             return std::unique_ptr<Peer>();
         },
         {}},
        {"silence at the session-key step", silentAtSessionKey, {}},
        {"public key sent, then end of stream",
         [](Scene& scene) {
             auto peer = pastServerKey(scene.port());
             EXPECT_TRUE(peer->sendOwnKey());
             peer->endStream();
             EXPECT_TRUE(peer->closedByServer(bounded(30s))) << "the server kept the connection";
             return std::unique_ptr<Peer>();
         },
         {}},
        sessionBlock(
            "block holding 7 bytes after the IV", Outcome::served,
            [](Scene& s, Peer& p) { return oaepEncrypt(s.serverKey, sessionKeyPlaintext(p) + "extras!"); }),
        sessionBlock("block with another byte than a blank before the IV", Outcome::served,
                     [](Scene& s, Peer& p) { return oaepEncrypt(s.serverKey, sessionKeyPlaintext(p, 'X')); }),

        // Encrypted frames once the session runs.
        badFrame(
            "length block with bad padding", [](Peer& p) { return p.rawBlock("32" + std::string(14, '\0')); },
            false, kAnyFailureMessage),
        badFrame(
            "length block holding no number", [](Peer& p) { return p.lengthBlock("abc"); }, false,
            kAnyFailureMessage),
        badFrame(
            "length 0", [](Peer& p) { return p.lengthBlock("0"); }, false, kAnyFailureMessage),
        badFrame(
            "length 17, not a multiple of 16",
            [](Peer& p) { return p.lengthBlock("17") + std::string(17, 'b'); }, false, kAnyFailureMessage),
        badFrame(
            "negative length", [](Peer& p) { return p.lengthBlock("-16") + std::string(16, 'b'); }, false,
            kAnyFailureMessage),
        badFrame(
            "length 2,147,483,647", [](Peer& p) { return p.lengthBlock("2147483647"); }, false,
            kAnyFailureMessage),
        badFrame(
            "length of eleven digits", [](Peer& p) { return p.lengthBlock("99999999984"); }, false,
            kAnyFailureMessage),
        badFrame(
            "body with a zero padding byte",
            [](Peer& p) { return p.lengthBlock("16") + p.rawBlock(std::string(16, '\0')); }, false,
            kAnyFailureMessage),
        badFrame(
            "body with padding byte 17",
            [](Peer& p) { return p.lengthBlock("16") + p.rawBlock(std::string(16, '\x11')); }, false,
            kAnyFailureMessage),
        badFrame(
            "body whose padding bytes disagree",
            [](Peer& p) { return p.lengthBlock("16") + p.rawBlock(std::string(13, 'a') + "\x03\x02\x03"); },
            false, kAnyFailureMessage),
        badFrame(
            "length block cut short, then end of stream",
            [](Peer& p) { return p.lengthBlock("32").substr(0, 8); }, true, kReadFailed),
        badFrame(
            "body cut short, then end of stream",
            [](Peer& p) { return p.frame(std::string(20, 'c')).substr(0, 32); }, true, kReadFailed),
        badFrame(
            "2 GB announced, then end of stream", [](Peer& p) { return p.lengthBlock(kLargestBody); }, true,
            kReadFailed),
        heldFrame("2 GB announced, then silence", [](Peer& p) { return p.lengthBlock(kLargestBody); }),
        badFrame(
            "test payload with bad padding",
            [](Peer& p) {
                return p.frame(kTestCommand) + p.lengthBlock("16") + p.rawBlock(std::string(16, '\0'));
            },
            false, kAnyFailureMessage),
        badFrame(
            "test payload cut short, then end of stream",
            [](Peer& p) { return p.frame(kTestCommand) + p.frame(std::string(5000, 't')).substr(0, 3000); },
            true, kReadFailed),
        heldFrame("test payload of 2 GB announced, then silence",
                  [](Peer& p) { return p.frame(kTestCommand) + p.lengthBlock(kLargestBody); }),

        // Requests that would forge log lines, drive a terminal or flood the log.
        loggedRequest("request forging log lines and clearing the screen", loglines::forgedLines(),
                      loglines::forgedLinesShown()),
        loggedRequest("request of every control byte", allControlBytes(), escapedControlBytes()),
        loggedRequest("request of exactly 1,024 bytes", std::string(1024, 'a'), std::string(1024, 'a')),
        loggedRequest("request of 1,025 bytes", std::string(1025, 'a'),
                      std::string(1024, 'a') + " ... (1025 bytes)"),
        loggedRequest("request of 2,000 line ends", std::string(2000, '\n'),
                      repeated("\\n", 1024) + " ... (2000 bytes)"),
        loggedRequest("request of 16 MiB", std::string(16 << 20, 'x'),
                      std::string(1024, 'x') + " ... (16777216 bytes)"),

        // Every worker held, more clients queued.
        {"five idle sessions and three queued clients",
         fiveIdleSessions,
         fiveIdleSessionsLog(),
         {loglines::kServerSleeping}},
        {std::to_string(kClientsAtOnce) + " clients arriving at once at an idle server",
         clientsAtOnce,
         {},
         {},
         kClientsAtOnce},
    };
#ifndef SANITIZED_BUILD
    // Each pass of the accept loop that finds no descriptor logs why, the
    // one after the queued client's start as well. Not in sanitizer builds:
    // their runtime needs descriptors of its own (the undefined-behaviour
    // check of an object's type opens a pipe) and ends the server without.
    table.push_back({"five sessions open and descriptors exhausted",
                     descriptorsExhausted,
                     descriptorsExhaustedLog(),
                     {loglines::kServerSleeping, kAnyFailureMessage}});
#endif
    // A session that was served once breaks the same way as a fresh one.
    table.push_back({"a served request, then a length block with bad padding",
                     [](Scene& scene) {
                         auto peer = inSession(scene.port());
                         EXPECT_EQ(ask(*peer, "hello"), kEchoPrefix + std::string("hello"));
                         EXPECT_TRUE(peer->sendRaw(peer->rawBlock("32" + std::string(14, '\0'))));
                         EXPECT_TRUE(peer->closedByServer(bounded(30s)));
                         return std::unique_ptr<Peer>();
                     },
                     {kConnected, received(0, "hello"), kAnyFailureMessage, kUnexpected, terminated(0)}});
    return table;
}

int sessionsIn(const Attack& attack) {
    return static_cast<int>(std::count(attack.log.begin(), attack.log.end(), kConnected)) +
           attack.sessionsCheckedByItself;
}

// Checks this attack's console lines: those read so far, then more until all
// expected ones have come.
void expectConsole(ServerProcess& server, const Attack& attack, std::vector<std::string>& log,
                   int firstWorker) {
    const int probe = sessionsIn(attack);
    InterleavedLog expected({attack.log, served(probe)}, firstWorker, attack.ignorable);
    std::size_t next = 0;
    bool ok = true;
    while (ok && !expected.complete()) {
        if (next == log.size()) {
            auto line = server.nextLine(bounded(30s));
            if (!line) {
                ADD_FAILURE() << "the console fell silent before all expected lines came";
                return;
            }
            log.push_back(*line);
        }
        ok = expected.take(log[next++]);
    }
    if (ok) return;
    ADD_FAILURE() << expected.why();
    // Catch up with the well-behaved client, so the next attack starts clean.
    server.readUntil(loglines::withWorkerIds(terminated(probe), firstWorker), log, bounded(5s));
}

}  // namespace

TEST(HostilePeers, EveryAttackLeavesTheServerServingOthersAndItsResourcesAsIdle) {
    // Every peer of this table comes from 127.0.0.1, and one row brings 200
    // clients at once: the bounds on strangers are set above it here, and
    // tried on their own in the table of side-by-side exchanges.
    ServerProcess server(ServerProcess::MoreConfig{"max-startups = 1000\nper-source-startups = 1000\n"});
    ASSERT_TRUE(server.ready());
    const Resources idle = server.resources();
    const CryptoPP::RSAFunction serverKey = server.publicKey();
    const long connectionsBefore = connectionsOpened();
    const auto started = Clock::now();
    long peakDuringHoldKiB = idle.residentKiB;
    int nextWorker = 0;
    int tried = 0;

    for (const Attack& attack : attacks()) {
        SCOPED_TRACE(attack.name);
        const int failuresBefore = failuresSoFar();
        const auto attackStarted = Clock::now();
        std::vector<std::string> log;
        Scene scene{server, log, serverKey, nextWorker};
        std::unique_ptr<Peer> held = attack.run(scene);

        Peer client(server.port());
        EXPECT_TRUE(client.exchangeKeys()) << "a well-behaved client was refused";
        expectServed(client);
        if (held) {
            const long during = server.resources().residentKiB;
            peakDuringHoldKiB = std::max(peakDuringHoldKiB, during);
            if (kResidentMemoryMeaningful) {
                EXPECT_LE(during - idle.residentKiB, kMemoryAllowanceKiB)
                    << "memory while the attack is held";
            }
            held->close();
        }
        expectConsole(server, attack, log, nextWorker);
        nextWorker += sessionsIn(attack) + 1;
        ++tried;

        const auto ms = std::chrono::duration_cast<Millis>(Clock::now() - attackStarted).count();
        const bool failedHere = failuresSoFar() > failuresBefore;
        printLine("[attack] " + attack.name + ": " + (failedHere ? "FAILED" : "served the next client") +
                  " (" + std::to_string(ms) + " ms; server resident " +
                  std::to_string(server.resources().residentKiB) + " KiB)");
    }

    Resources after;
    EXPECT_TRUE(server.settlesTo(idle, bounded(10s), after))
        << "idle: " << describe(idle) << "; after the attacks: " << describe(after);
    if (kResidentMemoryMeaningful) {
        EXPECT_LE(after.residentKiB - idle.residentKiB, kMemoryAllowanceKiB)
            << "idle: " << describe(idle) << "; after the attacks: " << describe(after);
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    printLine("[figures] attacks tried: " + std::to_string(tried) +
              ", connections opened: " + std::to_string(connectionsOpened() - connectionsBefore) +
              ", sessions started: " + std::to_string(nextWorker) + ", time: " + std::to_string(seconds) +
              " s");
    printLine("[figures] server idle: " + describe(idle));
    printLine("[figures] server after the attacks: " + describe(after) +
              "; peak resident while an attack was held: " + std::to_string(peakDuringHoldKiB) +
              " KiB; peak resident overall: " + std::to_string(server.process().peakResidentKiB()) + " KiB");

    // Every session of the attacks has ended by now, but some may have ended
    // after the accept loop's last pass. One more client makes that pass:
    // its session is then the only one that may be left to free at the
    // shutdown.
    std::vector<std::string> lines;
    {
        Peer last(server.port());
        EXPECT_TRUE(last.exchangeKeys());
        expectServed(last);
        EXPECT_TRUE(
            server.readUntil(loglines::withWorkerIds(terminated(0), nextWorker), lines, bounded(30s)));
    }
    const auto ending = server.interrupt(bounded(10s));
    lines.insert(lines.end(), ending.lines.begin(), ending.lines.end());
    const int stillToFree = loglines::endedBeforeItsPass(lines, nextWorker) ? 0 : 1;
    EXPECT_EQ(ServerProcess::checkShutdown(ending, 0, stillToFree), "");
    EXPECT_EQ(server.errors(), "");
}
