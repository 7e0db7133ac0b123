// SPDX-License-Identifier: MIT
#include "Attackers.h"

#include <chrono>

#include "CommandWords.h"
#include "TCPSocket.h"
#include "Wire.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

Millis since(Clock::time_point start) { return std::chrono::duration_cast<Millis>(Clock::now() - start); }

}  // namespace

std::optional<Micros> honestVisit(int port, std::string* failure) {
    const auto started = Clock::now();
    // Failures reported by return value and wrong replies are thrown as SocketException too, so
    // one handler writes the reason and the elapsed time for them all.
    try {
        Peer client(port, kHonestClientBound);
        ReadDeadline bound(client.socket(), kHonestClientBound);
        if (!client.exchangeKeys()) throw SocketException("the key exchange failed");
        if (client.request("hello") != kEchoPrefix + std::string("hello"))
            throw SocketException("a wrong echo");
        if (client.request(kExitCommand) != kOkReply) throw SocketException("no \"OK\" for \"exit\"");
    } catch (const SocketException& error) {
        if (failure)
            *failure = error.getMessage() + " after " + std::to_string(since(started).count()) + " ms";
        return std::nullopt;
    }
    // The client was destroyed at the end of the try block, so the time includes closing the
    // connection.
    return std::chrono::duration_cast<Micros>(Clock::now() - started);
}

std::vector<Descriptor> idleConnections(int port, int count) {
    std::vector<Descriptor> connections;
    for (int i = 0; i < count; ++i)
        connections.push_back(rawConnectFrom(kAttackerSource, port, bounded(10s)));
    return connections;
}

Drippers::Drippers(int port, int count, Millis interval) {
    // The threads use this object's members through this, so it must stay in place until they are
    // joined.
    for (int i = 0; i < count; ++i) threads.emplace_back([this, port, interval] { drip(port, interval); });
}

Drippers::~Drippers() {
    // Stopping comes first, or join would wait for whole keys to drip out. Destroying a thread
    // that is still joinable would end the process.
    stop();
    join();
}

void Drippers::drip(int port, Millis interval) {
    const auto connected = Clock::now();
    Peer peer(port, bounded(30s), kAttackerSource);
    if (!peer.receiveServerKey()) return;
    const CryptoPP::RSAFunction& key = peer.ownPublicKey();
    const std::string frame = plainFrame(publicKeyMessage(key.GetModulus(), key.GetPublicExponent()));
    // All but the last byte: the key is never complete.
    for (std::size_t i = 0; i + 1 < frame.size() && !stopping; ++i) {
        // closedByServer also serves as the pause between bytes, so a stop is noticed only on the
        // next round. A dripper that stops or runs out of bytes is not counted as dropped.
        if (!peer.sendRaw(frame.substr(i, 1)) || peer.closedByServer(interval)) {
            std::lock_guard<std::mutex> guard(lock);
            ++ending.dropped;
            ending.droppedAfter.push_back(since(connected));
            return;
        }
    }
}

Drippers::Ending Drippers::join() {
    // The joinable test lets the destructor call join again after a test already has.
    for (std::thread& thread : threads)
        if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> guard(lock);
    return ending;
}

std::vector<std::unique_ptr<Peer>> attackerSessions(int port, int count) {
    std::vector<std::unique_ptr<Peer>> sessions;
    for (int i = 0; i < count; ++i) {
        sessions.push_back(std::make_unique<Peer>(port, bounded(30s), kAttackerSource));
        // A failed exchange is removed and not retried, so the result may hold fewer than count
        // sessions.
        if (!sessions.back()->exchangeKeys()) sessions.pop_back();
    }
    return sessions;
}

}  // namespace testsupport
