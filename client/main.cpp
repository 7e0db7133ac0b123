// SPDX-License-Identifier: MIT
// The interactive client: asks for the server's host and port, runs the key
// exchange and then sends every typed line as one encrypted message.
#include <unistd.h>

#include <csignal>
#include <exception>
#include <iostream>
#include <new>
#include <optional>
#include <string>

#include "CloseQuietly.h"
#include "CommandLine.h"
#include "CommandWords.h"
#include "Console.h"
#include "KeyExchangeRoles.h"
#include "KnownServers.h"
#include "PrintFingerprint.h"
#include "StandardStreams.h"
#include "TCPSocket.h"
#include "Throughput.h"

namespace {

// The library's message for a write that failed: the server has gone.
const char* const kWriteFailure = "TCP: Could not write to socket.";
const char* const kPublicKeyFile = "bin/public_client.key";
const char* const kPrivateKeyFile = "bin/private_client.key";
const char* const kKnownServersFile = "bin/known_servers";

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

// A write that found the server gone ends the session without its last line.
bool connectionBrokeWhileWriting() {
    try {
        throw;
    } catch (const SocketException& error) {
        return error.getMessage() == kWriteFailure;
    } catch (...) {
        return false;
    }
}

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

// Returns once "exit" has been answered with "OK"; failures go to main.
int promptLoop(TCPSocket& connection, std::istream& in) {
    std::string line;
    std::string reply;
    for (;;) {
        writePrompt("> ");
        readCommand(in, line);
        connection.send(line);
        if (line == kExitCommand) {
            connection.receive(reply);
            if (reply == kOkReply) return endSession(connection, 0);
        } else if (line == kTestCommand) {
            runThroughputTest(connection, in);
        } else {
            connection.receive(reply);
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

// Writes to the server fail without a signal; SIGPIPE comes only from a
// standard output whose reader has gone, where no line can be told any more.
void onBrokenOutput(int /*signalNumber*/) { _exit(kFailureStatus); }

int main(int argc, char** argv) {
    reserveStandardStreams();
    std::signal(SIGPIPE, onBrokenOutput);
    if (const std::optional<int> status = handleCommandLine(argc, argv, kProgram, printOwnFingerprint)) {
        return *status;
    }
    TCPSocket connection;
    Stage stage = Stage::starting;
    try {
        return runClient(connection, stage);
    } catch (...) {
        // The one place where a failure becomes its line and the exit status.
        if (stage == Stage::connected && connectionBrokeWhileWriting()) {
            writeLine("Server connection terminated unexpectedly");
            writeLine("Exiting");
            closeQuietly(connection);
            return kFailureStatus;
        }
        writeLine(describeCurrentFailure());
        if (stage == Stage::connected) return endSession(connection, kFailureStatus);
        closeQuietly(connection);
        return kFailureStatus;
    }
}
