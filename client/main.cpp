// SPDX-License-Identifier: MIT
// The interactive client: asks for the server's host and port, runs the key
// exchange and then sends every typed line as one encrypted message.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <optional>
#include <string>

#include "CloseQuietly.h"
#include "CommandLine.h"
#include "Console.h"
#include "KeyExchangeRoles.h"
#include "KnownServers.h"
#include "PrintFingerprint.h"
#include "TCPSocket.h"
#include "Throughput.h"
#include "WriteAll.h"

namespace {

constexpr int kFailure = 255;
const char* const kPublicKeyFile = "bin/public_client.key";
const char* const kPrivateKeyFile = "bin/private_client.key";
const char* const kKnownServersFile = "bin/known_servers";
const std::string kEchoPrefix = "You said: ";

// "Exiting", close, "Socket closed": the end of every session once connected,
// after "exit" and after a failure alike.
int endSession(TCPSocket& connection, int status) {
    writeLine("Exiting");
    closeQuietly(connection);
    writeLine("Socket closed");
    return status;
}

// A failure whose console line the client itself words.
struct ClientFailure {
    std::string line;
};

// The line for the failure being handled. A failure that is not the library's
// own (an allocation in send, say) still gets a line of its own.
std::string describeCurrentFailure() {
    try {
        throw;
    } catch (const ClientFailure& failure) {
        return failure.line;
    } catch (const SocketException& error) {
        return error.getMessage();
    } catch (const std::bad_alloc&) {
        return "Out of memory";
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "Unknown failure";
    }
}

// Only the holder of the server's private key can read the session key this
// client sent, so only the server can echo the request: a key shown on the
// wire proves nothing, an echo of the request does. An impostor that shows
// the pinned key can still answer "OK" and "ACK", which say nothing of the
// request.
void expectEchoOf(const std::string& request, const std::string& reply) {
    if (reply != kEchoPrefix + request)
        throw ClientFailure{
            "The server did not answer the request it was sent (an impostor showing the pinned key, or a "
            "faulty server)"};
}

// Returns once "exit" has been answered with "OK"; failures go to main.
int promptLoop(TCPSocket& connection, std::istream& in) {
    std::string line;
    std::string reply;
    for (;;) {
        writePrompt("> ");
        readCommand(in, line);
        connection.send(line);
        if (line == "exit") {
            connection.receive(reply);
            if (reply == "OK") return endSession(connection, 0);
        } else if (line == "test") {
            runThroughputTest(connection, in);
        } else {
            connection.receive(reply);
            expectEchoOf(line, reply);
            writeLine("Received: " + printableText(reply));
        }
    }
}

// Reads the host and the port; throws the reason a missing or unusable
// answer cannot be used.
void askForServer(std::istream& in, std::string& host, int& port) {
    writePrompt("Hostname: ");
    if (readHost(in, host) != Answer::ok) throw ClientFailure{"No host and port given"};
    writePrompt("Port: ");
    switch (readPort(in, port)) {
        case Answer::ok:
            // Taken modulo 65536, a larger number would reach another port.
            if (port < 1 || port > TCPSocket::kMaxPort) throw ClientFailure{"Invalid port"};
            return;
        case Answer::endOfInput:
            throw ClientFailure{"No port given"};
        case Answer::notANumber:
            throw ClientFailure{"Invalid port"};
    }
}

const ProgramDescription kProgram{
    "client",
    "Interactive client of the encrypted echo server. Without options it asks for\n"
    "the server's host and port, connects, and sends every line typed as one\n"
    "encrypted message; its key pair is kept in bin/ of the working directory.\n",
    "show the fingerprint of the client's public key and exit"};

int printOwnFingerprint() { return printFingerprint(kPublicKeyFile, kPrivateKeyFile); }

// The client's half of the exchange: the server's key, once it has arrived,
// is checked against the pinned one before ours goes out.
bool exchangeKeys(TCPSocket& connection, const std::string& host, int port) {
    PeerChecks checks;
    checks.afterPeerPublicKey = [&](TCPSocket& peer) {
        return serverKeyIsPinned(kKnownServersFile, host, port, fingerprintOf(*peer.getPeerPublicKey()));
    };
    return exchangeKeysAsClient(connection, checks);
}

// Where a failure finds the client: before the connection is made it ends
// with its line alone; once connected, the end of the session follows.
enum class Stage { starting, connected };

// The client's life from its key files to the end of the session. Returns
// the exit status of an orderly end; every failure is thrown to main.
int runClient(TCPSocket& connection, Stage& stage) {
    connection.initKeys(kPublicKeyFile, kPrivateKeyFile, writeNotice);
    connection.create();
    writeLine("Created socket");

    std::string host;
    int port = 0;
    askForServer(std::cin, host, port);
    connection.connect(host, port);
    stage = Stage::connected;
    writeLine("Connected");

    if (!exchangeKeys(connection, host, port)) throw ClientFailure{"Error exchanging keys"};
    return promptLoop(connection, std::cin);
}

}  // namespace

// May run on a library thread that is writing a large message; it only uses
// async-signal-safe calls and never returns.
void onBrokenPipe(int /*signalNumber*/) {
    static const char kTerminated[] = "Server connection terminated unexpectedly\n";
    static const char kExiting[] = "Exiting\n";
    writeAll(STDOUT_FILENO, kTerminated, sizeof kTerminated - 1);
    writeAll(STDOUT_FILENO, kExiting, sizeof kExiting - 1);
    _exit(kFailure);
}

int main(int argc, char** argv) {
    reserveStandardStreams();
    if (const std::optional<int> status = handleCommandLine(argc, argv, kProgram, printOwnFingerprint)) {
        return *status;
    }
    struct sigaction brokenPipe {};
    brokenPipe.sa_handler = onBrokenPipe;
    sigemptyset(&brokenPipe.sa_mask);
    ::sigaction(SIGPIPE, &brokenPipe, nullptr);

    TCPSocket connection;
    Stage stage = Stage::starting;
    try {
        return runClient(connection, stage);
    } catch (...) {
        // The one place where a failure becomes its line and the exit status.
        writeLine(describeCurrentFailure());
        if (stage == Stage::connected) return endSession(connection, kFailure);
        closeQuietly(connection);
        return kFailure;
    }
}
