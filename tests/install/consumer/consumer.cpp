// SPDX-License-Identifier: MIT
// Links the installed library and shows its defaults with nothing but the
// installed headers, on 127.0.0.1:
//   - a fresh socket holds no descriptor, closing it fails with the
//     library's message, and the wire formats are there for bytes in memory;
//   - send before a key exchange throws and writes nothing;
//   - a server written with exchangeKeysAsServer gives two clients different
//     session keys, though both connections adopted the listener's keys;
//   - writing to a peer that has gone throws a SocketException, with SIGPIPE
//     left at its default, which would end the process.
// Prints one line per check and exits 0 when all hold, 1 at the first that
// does not.
#include <netinet/in.h>
#include <securesocket/KeyExchangeRoles.h>
#include <securesocket/TCPSocket.h>
#include <securesocket/WireFormat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <string>

namespace {

bool check(bool holds, const std::string& what) {
    std::cout << (holds ? "ok: " : "FAILED: ") + what + "\n" << std::flush;
    return holds;
}

// The message of the SocketException that action throws, or "" if none.
template <typename Action>
std::string failureOf(Action action) {
    try {
        action();
    } catch (const SocketException& error) {
        return error.getMessage();
    }
    return "";
}

void closeIfOpen(TCPSocket& socket) {
    if (socket.getSocket() > 0) socket.close();
}

struct Listener {
    TCPSocket socket;
    int port = 0;
    explicit Listener(const std::string& dir) {
        socket.initKeys(dir + "/public.key", dir + "/private.key");
        socket.create();
        socket.bind("127.0.0.1", 0);
        socket.listen(4);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(socket.getSocket(), reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Listener() { closeIfOpen(socket); }
};

// A client and the server's connection to it after both halves of the
// exchange, the server's on a thread of its own.
struct Session {
    TCPSocket client;
    TCPSocket server;
    bool exchanged = false;
    Session(Listener& listener, const std::string& dir) {
        client.initKeys(dir + "/client_public.key", dir + "/client_private.key");
        client.create();
        client.connect("127.0.0.1", listener.port);  // completes from the listen queue
        listener.socket.accept(&server);
        adoptListenerKeys(server, listener.socket);
        auto serverSide = std::async(std::launch::async, [&] { return exchangeKeysAsServer(server); });
        const bool clientOk = exchangeKeysAsClient(client);
        exchanged = serverSide.get() && clientOk;
    }
    ~Session() {
        closeIfOpen(client);
        closeIfOpen(server);
    }
    std::string sessionKey() {
        return std::string(reinterpret_cast<const char*>(server.getSessionKey()), 16);
    }
};

bool offlineBasics() {
    TCPSocket socket;
    return check(securesocket::wire::plainFrame("ab") == std::string("2\0ab", 4), "wire formats in memory") &&
           check(socket.getSocket() == -1, "a fresh socket holds no descriptor") &&
           check(failureOf([&] { socket.close(); }) == "TCP: Could not close socket.",
                 "close of a fresh socket fails with the library's message");
}

bool sendBeforeExchangeThrows(Listener& listener) {
    TCPSocket client, server;
    client.create();
    client.connect("127.0.0.1", listener.port);
    listener.socket.accept(&server);
    const std::string failure = failureOf([&] { client.send("secret password 123"); });
    client.close();
    char byte;
    const bool nothingSent = ::recv(server.getSocket(), &byte, 1, 0) == 0;
    server.close();
    return check(failure == "TCP: No key exchange on this connection",
                 "send before a key exchange throws: " + failure) &&
           check(nothingSent, "and not a byte went out");
}

bool everyClientGetsItsOwnSessionKey(Listener& listener, const std::string& dir) {
    Session first(listener, dir), second(listener, dir);
    const std::string listenerKey(reinterpret_cast<const char*>(listener.socket.getSessionKey()), 16);
    std::string reply;
    if (first.exchanged && second.exchanged) {
        first.server.send("to the first");
        first.client.receive(reply);
    }
    return check(first.exchanged && second.exchanged, "two clients complete the exchange") &&
           check(first.sessionKey() != second.sessionKey(), "the two clients get different session keys") &&
           check(first.sessionKey() != listenerKey && second.sessionKey() != listenerKey,
                 "neither is the listener's") &&
           check(reply == "to the first", "the first client reads what is sent to it");
}

bool writeToAGonePeerThrows(Listener& listener, const std::string& dir) {
    Session session(listener, dir);
    const linger abort{1, 0};
    ::setsockopt(session.server.getSocket(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    session.server.close();  // the peer goes, with a reset
    std::string failure;
    for (int attempt = 0; attempt < 100 && failure.empty(); ++attempt)
        failure = failureOf([&] { session.client.send(std::string(64 * 1024, 'x')); });
    return check(session.exchanged, "the exchange completes") &&
           check(failure == "TCP: Could not write to socket.",
                 "a write to a peer that has gone throws, SIGPIPE at its default: " + failure);
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_DFL);
    char pattern[] = "/tmp/securesocket-consumer-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const std::string dir = pattern;
    bool ok = false;
    try {
        Listener listener(dir);
        ok = offlineBasics() && sendBeforeExchangeThrows(listener) &&
             everyClientGetsItsOwnSessionKey(listener, dir) && writeToAGonePeerThrows(listener, dir);
    } catch (const SocketException& error) {
        check(false, "unexpected failure: " + error.getMessage());
    }
    for (const char* file : {"public.key", "private.key", "client_public.key", "client_private.key",
                             "private.key.lock", "client_private.key.lock"})
        ::unlink((dir + "/" + file).c_str());
    ::rmdir(dir.c_str());
    return ok ? 0 : 1;
}
