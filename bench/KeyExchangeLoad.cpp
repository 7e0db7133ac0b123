// SPDX-License-Identifier: MIT
// Load generator for the server's key exchanges: several client threads, each
// connecting to 127.0.0.1, running the client's half of the exchange, sending
// "exit" and waiting for "OK", over and over for a fixed time. Prints one line
// of JSON with the count and the rate of completed sessions.
//
//   key_exchange_load PORT CLIENTS SECONDS [WARMUP_SECONDS]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "CloseQuietly.h"
#include "CommandWords.h"
#include "Endpoints.h"
#include "KeyExchangeRoles.h"
#include "Keys.h"
#include "Peer.h"
#include "SessionLoad.h"

namespace {

// One whole session: connect, exchange keys, "exit", "OK".
bool runSession(int port) {
    TCPSocket connection;
    try {
        connection.create();
        bench::boundWaits(connection.getSocket());
        connection.connect("127.0.0.1", port);
        bench::giveClientKeys(connection);
        if (!exchangeKeysAsClient(connection)) {
            closeQuietly(connection);
            return false;
        }
        bench::boundWaits(connection.getSocket());  // the exchange clears its own time-out
        connection.send(kExitCommand);
        std::string reply;
        connection.receive(reply);
        closeQuietly(connection);
        return reply == kOkReply;
    } catch (const std::exception&) {
    } catch (const SocketException&) {
    }
    closeQuietly(connection);
    return false;
}

int usage() {
    std::fputs("usage: key_exchange_load PORT CLIENTS SECONDS [WARMUP_SECONDS]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) return usage();
    const int port = std::atoi(argv[1]);
    const int clients = std::atoi(argv[2]);
    const double seconds = std::atof(argv[3]);
    const double warmup = argc == 5 ? std::atof(argv[4]) : 0.5;
    if (port <= 0 || port > 65535 || clients <= 0 || clients > 64 || seconds <= 0 || warmup < 0)
        return usage();

    // Key generation stays out of the measured time.
    testsupport::cachedKeys(testsupport::KeyRole::client);

    const bench::LoadResult result =
        bench::runSessionLoad(clients, seconds, warmup, [port] { return runSession(port); });
    std::printf(
        "{\"clients\": %d, \"seconds\": %.3f, \"exchanges\": %ld, \"rate\": %.1f, \"failures\": %ld}\n",
        clients, seconds, result.sessions, result.rate, result.failures);
    return result.failures == 0 ? 0 : 1;
}
