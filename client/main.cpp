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

#include "CommandLine.h"
#include "Console.h"
#include "KnownServers.h"
#include "PrintFingerprint.h"
#include "TCPSocket.h"
#include "Throughput.h"

namespace {

constexpr int kFailure = 255;
const char* const kPublicKeyFile = "bin/public_client.key";
const char* const kPrivateKeyFile = "bin/private_client.key";
const char* const kKnownServersFile = "bin/known_servers";

// write(2) alone, so that the SIGPIPE handler may use it.
void writeRaw(const char* text, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::write(STDOUT_FILENO, text, length);
        if (n <= 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

void closeIfOpen(TCPSocket& connection) {
    if (connection.getSocket() <= 0) return;
    try {
        connection.close();
    } catch (const SocketException&) {
    }
}

// "Exiting", close, "Socket closed": the end of every session once connected,
// after "exit" and after a failure alike.
int endSession(TCPSocket& connection, int status) {
    writeLine("Exiting");
    closeIfOpen(connection);
    writeLine("Socket closed");
    return status;
}

[[noreturn]] void giveUpKeyExchange(TCPSocket& connection) {
    writeLine("Error exchanging keys");
    std::exit(endSession(connection, kFailure));
}

// A failure that is not the library's own (an allocation in send, say) still
// gets a line of its own and the orderly end.
std::string describe(const std::exception& error) {
    if (dynamic_cast<const std::bad_alloc*>(&error)) return "Out of memory";
    return error.what();
}

int promptLoop(TCPSocket& connection, std::istream& in) {
    std::string line;
    std::string reply;
    try {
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
                writeLine("Received: " + printableText(reply));
            }
        }
    } catch (const SocketException& error) {
        writeLine(error.getMessage());
    } catch (const std::exception& error) {
        writeLine(describe(error));
    }
    return endSession(connection, kFailure);
}

// Reads the host and the port; on a missing or unusable answer writes why.
bool askForServer(std::istream& in, std::string& host, int& port) {
    writePrompt("Hostname: ");
    if (readHost(in, host) != Answer::ok) {
        writeLine("No host and port given");
        return false;
    }
    writePrompt("Port: ");
    switch (readPort(in, port)) {
        case Answer::ok:
            return true;
        case Answer::endOfInput:
            writeLine("No port given");
            return false;
        case Answer::notANumber:
            writeLine("Invalid port");
            return false;
    }
    return false;
}

const ProgramDescription kProgram{
    "client",
    "Interactive client of the encrypted echo server. Without options it asks for\n"
    "the server's host and port, connects, and sends every line typed as one\n"
    "encrypted message; its key pair is kept in bin/ of the working directory.\n",
    "show the fingerprint of the client's public key and exit"};

int printOwnFingerprint() { return printFingerprint(kPublicKeyFile, kPrivateKeyFile); }

}  // namespace

// May run on a library thread that is writing a large message; it only uses
// async-signal-safe calls and never returns.
void onBrokenPipe(int /*signalNumber*/) {
    static const char kTerminated[] = "Server connection terminated unexpectedly\n";
    static const char kExiting[] = "Exiting\n";
    writeRaw(kTerminated, sizeof kTerminated - 1);
    writeRaw(kExiting, sizeof kExiting - 1);
    _exit(kFailure);
}

// The client's half of the exchange, in the fixed order: the server's public
// key in, checked against the pinned one, ours out, the server's session key
// in, ours out.
void exchangeKeys(TCPSocket& connection, const std::string& host, int port) {
    if (!connection.receivePublicKey() ||
        !serverKeyIsPinned(kKnownServersFile, host, port, fingerprintOf(*connection.getPeerPublicKey())) ||
        !connection.sendPublicKey())
        giveUpKeyExchange(connection);
    try {
        connection.receiveSessionKey();
        connection.sendSessionKey();
    } catch (const SocketException&) {
        giveUpKeyExchange(connection);
    } catch (const std::exception&) {
        giveUpKeyExchange(connection);
    }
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
    try {
        connection.initKeys(kPublicKeyFile, kPrivateKeyFile, writeNotice);
        connection.create();
    } catch (const SocketException& error) {
        writeLine(error.getMessage());
        closeIfOpen(connection);
        return kFailure;
    } catch (const std::exception& error) {
        writeLine(describe(error));
        closeIfOpen(connection);
        return kFailure;
    }
    writeLine("Created socket");

    std::string host;
    int port = 0;
    if (!askForServer(std::cin, host, port)) {
        closeIfOpen(connection);
        return kFailure;
    }
    try {
        connection.connect(host, port);
    } catch (const SocketException& error) {
        writeLine(error.getMessage());
        closeIfOpen(connection);
        return kFailure;
    }
    writeLine("Connected");

    exchangeKeys(connection, host, port);
    return promptLoop(connection, std::cin);
}
