// SPDX-License-Identifier: MIT
// The client: asks for the server's host and port (unless they are given as
// arguments), runs the key exchange and then sends every typed line as one
// encrypted message, or runs one throughput test for a script.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <variant>

#include "CauseLine.h"
#include "CloseQuietly.h"
#include "CommandLine.h"
#include "CommandWords.h"
#include "Console.h"
#include "Endpoints.h"
#include "ExitStatus.h"
#include "Failure.h"
#include "KeyExchangeRoles.h"
#include "KnownServers.h"
#include "PortNumber.h"
#include "PrintFingerprint.h"
#include "Reply.h"
#include "SessionChannel.h"
#include "StandardStreams.h"
#include "TCPSocket.h"
#include "Throughput.h"
#include "TlsContext.h"
#include "TlsHandshake.h"
#include "TlsIdentity.h"

namespace {

// The library's message for a write that failed: the server has gone.
// The start of its message for a host name that cannot be resolved.
const char* const kResolveFailure = "Could not resolve hostname ";
const char* const kPublicKeyFile = "bin/public_client.key";
const char* const kPrivateKeyFile = "bin/private_client.key";
const char* const kKnownServersFile = "bin/known_servers";
// The TLS identity, made at the first run that speaks TLS or shows it.
const char* const kTlsPublicKeyFile = "bin/tls_public_client.key";
const char* const kTlsPrivateKeyFile = "bin/tls_private_client.key";
constexpr double kLongestTimeLimitSeconds = 1e6;

// What the command line asks of this run.
struct ClientOptions {
    std::optional<std::string> host;
    std::optional<int> port;
    std::optional<double> testSize;  // --test MB: one test, then "exit"
    // --timeout: the connect, the key exchange and each reply
    std::optional<std::chrono::milliseconds> timeLimit;
    bool json = false;
    bool quiet = false;      // standard error holds a failure's cause alone
    bool strict = false;     // a server without a pin is refused
    bool forget = false;     // removes the pins of HOST PORT, and connects nowhere
    bool tls = false;        // TLS 1.3, whatever the pins say
    int family = AF_UNSPEC;  // -4 or -6: the host's addresses of that family alone
    std::string dir;         // --dir as given, for the commands the client suggests
};

// The steps of a run, as a script reads where a failure happened.
namespace step {
constexpr char keys[] = "keys";
constexpr char input[] = "input";
constexpr char resolve[] = "resolve";
constexpr char connect[] = "connect";
constexpr char exchange[] = "exchange";
constexpr char pin[] = "pin";
constexpr char reply[] = "reply";
}  // namespace step

// "Exiting", close, "Socket closed": the end of every session once connected,
// after "exit" and after a failure alike.
int endSession(TCPSocket& connection, int status) {
    writeLine("Exiting");
    closeQuietly(connection);
    writeLine("Socket closed");
    return status;
}

// The same for a session that ended in order: the protocol says goodbye
// where it can.
int endSession(SessionChannel& channel, int status) {
    writeLine("Exiting");
    channel.close();
    closeQuietly(channel.connection());
    writeLine("Socket closed");
    return status;
}

// A failure: its console line, its cause line, the step it ended (none: the
// step the client was in), the system's reason when it gave one, and a line
// the console shows before the failure's own (the verdict on a server's key).
struct ClientFailure {
    std::string line;
    std::string cause;
    const char* step = nullptr;
    std::string reason = "";
    std::string lineBefore = "";
};

// A write that found the server gone ends the session without its last line.
bool connectionBrokeWhileWriting() {
    try {
        throw;
    } catch (const SocketException&) {
        return securesocket::lastFailureWasAWrite();
    } catch (...) {
        return false;
    }
}

std::string secondsText(double seconds) {
    std::ostringstream text;
    text << seconds;
    return text.str();
}

// The console line and the cause line for the failure being handled. A
// failure that is not the library's own (an allocation in send, say) still
// gets lines of its own.
ClientFailure describeCurrentFailure() {
    try {
        throw;
    } catch (const ClientFailure& failure) {
        return failure;
    } catch (const SocketException& error) {
        const std::string reason = lastFailureReason();
        const char* failedStep = error.getMessage().rfind(kResolveFailure, 0) == 0 ? step::resolve : nullptr;
        if (reason == kReadTimedOut)
            return {error.getMessage(),
                    "no reply from the server within " + secondsText(replyTimeLimit().count() / 1000.0) +
                        " seconds (--timeout SECONDS sets the bound)",
                    failedStep, reason};
        return {error.getMessage(), causeOf(error), failedStep, reason};
    } catch (const std::bad_alloc&) {
        return {"Out of memory", "out of memory"};
    } catch (const std::exception& error) {
        return {error.what(), causeText(error.what())};
    } catch (...) {
        return {"Unknown failure", "the client failed with an error of no known kind"};
    }
}

// A key shown on the wire proves nothing; an impostor without the server's
// private key cannot read the session key this client sent, so it cannot
// echo a request it did not guess. It can still echo a guessable one and
// answer "OK" and "ACK", which say nothing of the request, and a relay in
// the path passes the real server's echo along: the check catches an
// impostor, never a relay.
void expectEchoOf(const std::string& request, const std::string& reply) {
    if (reply != std::string(kEchoPrefix) + request)
        throw ClientFailure{
            "The server did not answer the request it was sent (an impostor showing the pinned key, or a "
            "faulty server)",
            std::string("the reply was not \"") + kEchoPrefix + "\" and the request"};
}

// Returns once "exit" has been answered with "OK"; failures go to main.
int promptLoop(SessionChannel& connection, std::istream& in) {
    std::string line;
    std::string reply;
    for (;;) {
        writePrompt("> ");
        readCommand(in, line);
        connection.send(line);
        if (line == kExitCommand) {
            receiveReply(connection, reply);
            if (reply == kOkReply) return endSession(connection, 0);
        } else if (line == kTestCommand) {
            runThroughputTest(connection, in);
        } else {
            receiveReply(connection, reply);
            expectEchoOf(line, reply);
            writeLine("Received: " + printableText(reply));
        }
    }
}

// One test of the size given, then "exit": status 0 only when the server
// answered both, with "ACK" and "OK". The JSON report comes once the session
// is over, so that a failure on the way leaves one object too, the error's.
int scriptedTest(SessionChannel& connection, double size, bool json) {
    connection.send(kTestCommand);
    const ThroughputResult result = runThroughputTest(connection, size);
    connection.send(kExitCommand);
    std::string reply;
    receiveReply(connection, reply);
    if (json) writeReport(jsonReport(result));
    const bool closedOk = reply == kOkReply;
    if (!result.acknowledged && !closedOk)
        writeCauseLine(
            "the server neither acknowledged the payload with \"ACK\" nor answered \"exit\" with \"OK\"");
    else if (!result.acknowledged)
        writeCauseLine("the server did not acknowledge the payload with \"ACK\"");
    else if (!closedOk)
        writeCauseLine("the server did not answer \"exit\" with \"OK\"");
    return endSession(connection, result.acknowledged && closedOk ? 0 : kFailureStatus);
}

// Reads the host and the port that the command line did not give; throws
// the reason a missing or unusable answer cannot be used.
void askForServer(std::istream& in, const ClientOptions& options, std::string& host, int& port) {
    if (options.host) {
        host = *options.host;
    } else {
        writePrompt("Hostname: ");
        if (readHost(in, host) != Answer::ok)
            throw ClientFailure{"No host and port given", "standard input ended before a host was read"};
    }
    if (options.port) {
        port = *options.port;
        return;
    }
    writePrompt("Port: ");
    switch (readPort(in, port)) {
        case Answer::ok:
            // Taken modulo 65536, a larger number would reach another port.
            if (!isConnectablePort(port))
                throw ClientFailure{"Invalid port",
                                    "the port " + std::to_string(port) + " is not one of 1 to 65535"};
            return;
        case Answer::endOfInput:
            throw ClientFailure{"No port given", "standard input ended before a port was read"};
        case Answer::notANumber:
            throw ClientFailure{"Invalid port", "the answer to \"Port: \" is not a number"};
    }
}

const ProgramDescription kProgram{
    "client",
    "Client of the encrypted echo server. It connects to HOST and PORT (asking for\n"
    "those not given), and sends every line read as one encrypted message; \"test\"\n"
    "times a transfer, \"exit\" ends the session. Its key pair is kept in bin/ of\n"
    "the working directory (or DIR).\n",
    "show the fingerprint of the client's public key and exit;\n"
    "with no key pair yet it makes one and says so (the\n"
    "fingerprint is what a server's allow-list is given)",
    "the directory that holds bin/ (default: the working\n"
    "directory)",
    {{"test", "MB",
      "run one throughput test of MB megabytes (0 or more,\n"
      "fractions allowed), then \"exit\"; status 0 when the\n"
      "server answered \"ACK\" and \"OK\""},
     {"json", nullptr,
      "with --test: one JSON object on standard output, the\n"
      "report (megabytes, bytes, seconds, megabytes_per_second,\n"
      "acknowledged) or a failure (error, step, cause); the\n"
      "usual lines on standard error"},
     {"quiet", nullptr, "nothing on standard error but a failure's cause line", 'q'},
     {"strict", nullptr,
      "refuse a server that bin/known_servers does not pin\n"
      "yet, and pin nothing (status 255)"},
     {"forget", nullptr,
      "remove the pins of HOST and PORT from bin/known_servers\n"
      "and exit"},
     {"timeout", "SECONDS",
      "wait at most SECONDS for the connect, for the key\n"
      "exchange (10 at most) and for each reply of the\n"
      "server (default 600 for a reply, enough for a 2 GB\n"
      "test; the system's bound for the connect, 10 for\n"
      "the exchange)"},
     {"tls", nullptr,
      "speak TLS 1.3 (a server pinned under TLS is spoken to\n"
      "in TLS without it); with --fingerprint: the fingerprint\n"
      "of the client's TLS identity instead"},
     {"ipv4", nullptr, "connect to an IPv4 address of HOST only", '4'},
     {"ipv6", nullptr,
      "connect to an IPv6 address of HOST only (default: its\n"
      "first IPv4 address, or else its first IPv6 one)",
      '6'}},
    "[HOST [PORT]]",
    2};

std::string tlsFingerprintOfKeyFiles(const std::string& publicKeyPath, const std::string& privateKeyPath) {
    return securesocket::TlsIdentity::fromKeyFiles(publicKeyPath, privateKeyPath, writeNotice).fingerprint();
}

int printOwnFingerprint(bool tls) {
    if (tls)
        return printFingerprint(kTlsPublicKeyFile, kTlsPrivateKeyFile, MissingKeyPair::make,
                                tlsFingerprintOfKeyFiles);
    return printFingerprint(kPublicKeyFile, kPrivateKeyFile, MissingKeyPair::make);
}

// A number written whole, nothing before or after it.
std::optional<double> numberIn(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(value)) return std::nullopt;
    return value;
}

bool isHostText(const std::string& text) {
    if (text.empty()) return false;
    for (const unsigned char c : text)
        if (c <= ' ' || c == 0x7f) return false;
    return true;
}

// The options, or the exit status of a usage error.
std::variant<ClientOptions, int> clientOptions(const CommandLine& line) {
    ClientOptions options;
    const std::vector<std::string>& operands = line.operands;
    if (!operands.empty()) {
        if (!isHostText(operands[0]))
            return usageError(kProgram, "invalid host '" + printableText(operands[0]) + "'");
        options.host = operands[0];
    }
    if (operands.size() > 1) {
        options.port = portFromDigits(operands[1]);
        if (!options.port)
            return usageError(kProgram,
                              "invalid port '" + printableText(operands[1]) + "': a number from 1 to 65535");
    }
    if (line.has("test")) {
        const SizeCheck size = checkSize(line.options.at("test"));
        if (!size.size)
            return usageError(kProgram, "invalid size '" + printableText(line.options.at("test")) +
                                            "' for '--test': " + (size.tooLarge ? "too large: " : "") +
                                            size.reason);
        options.testSize = size.size;
    }
    if (line.has("timeout")) {
        const std::optional<double> seconds = numberIn(line.options.at("timeout"));
        if (!seconds || *seconds <= 0 || *seconds > kLongestTimeLimitSeconds)
            return usageError(kProgram, "invalid time '" + printableText(line.options.at("timeout")) +
                                            "' for '--timeout': a number of seconds above 0");
        options.timeLimit = std::chrono::milliseconds(static_cast<long long>(std::ceil(*seconds * 1000)));
        setReplyTimeLimit(*options.timeLimit);
    }
    options.json = line.has("json");
    options.quiet = line.has("quiet");
    options.strict = line.has("strict");
    options.forget = line.has("forget");
    options.tls = line.has("tls");
    if (line.has("ipv4") && line.has("ipv6"))
        return usageError(kProgram, "options '-4' and '-6' exclude each other");
    if (line.has("ipv4")) options.family = AF_INET;
    if (line.has("ipv6")) options.family = AF_INET6;
    options.dir = line.dir;
    if (options.json && !options.testSize) return usageError(kProgram, "option '--json' needs '--test MB'");
    if (options.forget && operands.size() != 2)
        return usageError(kProgram, "option '--forget' needs HOST and PORT");
    if (options.forget && options.testSize)
        return usageError(kProgram, "option '--forget' takes no '--test'");
    return options;
}

// A word as a shell reads it back: quoted unless it is plain.
std::string shellWord(const std::string& word) {
    if (!word.empty() &&
        word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.,:/+=@-") ==
            std::string::npos)
        return word;
    std::string quoted = "'";
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The command that removes the pins of a server, as the user would type it.
std::string forgetCommand(const std::string& host, int port, const ClientOptions& options) {
    return programName() + (options.dir.empty() ? "" : " --dir " + shellWord(options.dir)) + " --forget " +
           shellWord(canonicalHost(host)) + " " + std::to_string(port);
}

// A server serving all five of its clients leaves the next one waiting
// unanswered for its key; the cause line says so when that wait runs out.
// The JSON cause stays the reason alone.
std::string busyServerHint(const std::string& reason) {
    return reason == kReadTimedOut ? "; the server may be serving its five clients" : "";
}

// The client's half of the exchange: the server's key, once it has arrived,
// is checked against the pinned one before ours goes out.
void exchangeKeys(TCPSocket& connection, const std::string& host, int port, const ClientOptions& options) {
    PeerChecks checks;
    PinVerdict verdict;
    const PinPolicy policy{options.strict, forgetCommand(host, port, options)};
    checks.afterPeerPublicKey = [&](TCPSocket& peer) {
        verdict =
            checkServerKey(kKnownServersFile, host, port, fingerprintOf(*peer.getPeerPublicKey()), policy);
        return verdict.accepted;
    };
    std::string failure;
    if (exchangeKeysAsClient(connection, checks, &failure)) return;
    if (!verdict.accepted)
        throw ClientFailure{"Error exchanging keys", verdict.cause, step::pin, verdict.reason, verdict.line};
    const std::string reason = lastFailureReason();
    throw ClientFailure{"Error exchanging keys",
                        "key exchange failed at " + failure + (reason.empty() ? "" : " (" + reason + ")") +
                            (failure.rfind("receivePublicKey", 0) == 0 ? busyServerHint(reason) : ""),
                        step::exchange, reason};
}

// What the client says when the server answers a TLS handshake in another
// protocol: for a server pinned under TLS, a fallback refused.
ClientFailure notTls(const std::string& host, int port, bool pinnedUnderTls) {
    const std::string server = canonicalHost(host) + " port " + std::to_string(port);
    if (pinnedUnderTls)
        return {"Refused to fall back from TLS",
                server + " is pinned under TLS in " + workingDirectory() + "/" + kKnownServersFile +
                    ", but answered in another protocol (an attacker asking for the fixed wire?); nothing "
                    "was sent",
                step::exchange};
    return {"The server does not speak TLS", server + " answered the TLS handshake in another protocol",
            step::exchange};
}

// The key exchange keeps its own bound unless --timeout asks for less: the
// server gives up on an exchange after that bound too.
std::chrono::milliseconds exchangeTimeLimit(const ClientOptions& options) {
    const std::chrono::milliseconds own = TCPSocket::kKeyExchangeTimeLimit;
    return options.timeLimit ? std::min(*options.timeLimit, own) : own;
}

// The client's side of a TLS handshake: the server's identity, once TLS has
// proved that the server holds its key, is checked against the pins before
// the handshake ends, and nothing of the session goes out before that.
std::unique_ptr<SessionChannel> handshakeTls(TCPSocket& connection, const securesocket::TlsContext& context,
                                             const std::string& host, int port, const ClientOptions& options,
                                             bool pinned) {
    PinVerdict verdict;
    const PinPolicy policy{options.strict, forgetCommand(host, port, options)};
    securesocket::TlsHandshake handshake = securesocket::atBoundary([&] {
        return securesocket::TlsHandshake(context, [&](const std::string& fingerprint) {
            verdict = checkServerKey(kKnownServersFile, host, port, fingerprint, policy, PinProtocol::tls);
            return verdict.accepted ? std::string() : verdict.cause;
        });
    });
    bool done = false;
    try {
        ReadDeadline bounded(connection, TCPSocket::kKeyExchangeTimeLimit);
        done = runTlsHandshake(connection, handshake);
    } catch (const SocketException& error) {
        if (error.getMessage() == kPeerNotTls) throw notTls(host, port, pinned);
        const std::string reason = lastFailureReason();
        if (reason == kReadTimedOut)
            throw ClientFailure{"TLS handshake failed",
                                "the TLS handshake did not end within " +
                                    secondsText(exchangeTimeLimit(options).count() / 1000.0) + " seconds" +
                                    busyServerHint(reason),
                                step::exchange, reason};
        throw;
    }
    if (!verdict.accepted)
        throw ClientFailure{"TLS handshake failed", verdict.cause, step::pin, verdict.reason, verdict.line};
    if (!done)
        throw ClientFailure{"TLS handshake failed", "the TLS handshake failed: " + handshake.failure(),
                            step::exchange};
    return tlsSessionChannel(connection, handshake.split().channel);
}

// The connect within --timeout; without it the system's bound holds.
void connectWithin(TCPSocket& connection, const std::string& host, int port, const ClientOptions& options) {
    const TCPSocket::Deadline deadline = options.timeLimit
                                             ? std::chrono::steady_clock::now() + *options.timeLimit
                                             : TCPSocket::Deadline::max();
    securesocket::connectToHost(connection, host, port, options.family, deadline);
}

// Where a failure finds the client: before the connection is made it ends
// with its line alone; once connected, the end of the session follows. The
// step names it for a script.
struct Whereabouts {
    bool connected = false;
    const char* step = step::keys;
};

// The client's life from its key files to the end of the session. Returns
// the exit status of an orderly end; every failure is thrown to main.
int runClient(TCPSocket& connection, const ClientOptions& options, Whereabouts& at) {
    connection.initKeys(kPublicKeyFile, kPrivateKeyFile, writeNotice);
    at.step = step::connect;
    connection.create();
    writeLine("Created socket");

    std::string host;
    int port = 0;
    at.step = step::input;
    askForServer(std::cin, options, host, port);
    // Once a server is pinned under TLS, no one can make this client speak
    // the fixed wire to it again.
    const bool pinned = pinnedUnderTls(kKnownServersFile, host, port);
    const bool tls = options.tls || pinned;
    std::optional<securesocket::TlsIdentity> identity;
    std::optional<securesocket::TlsContext> context;
    if (tls) {
        at.step = step::keys;
        identity.emplace(
            securesocket::TlsIdentity::fromKeyFiles(kTlsPublicKeyFile, kTlsPrivateKeyFile, writeNotice));
        securesocket::atBoundary([&] { context.emplace(securesocket::TlsRole::client, *identity); });
    }
    at.step = step::connect;
    connectWithin(connection, host, port, options);
    at.connected = true;
    writeLine("Connected");

    at.step = step::exchange;
    std::unique_ptr<SessionChannel> channel;
    {
        // The whole exchange, whichever protocol, within --timeout; the
        // exchange's own bound on each of its steps holds beside it.
        std::optional<ReadDeadline> bounded;
        if (options.timeLimit) bounded.emplace(connection, *options.timeLimit);
        if (tls) {
            channel = handshakeTls(connection, *context, host, port, options, pinned);
        } else {
            exchangeKeys(connection, host, port, options);
            channel = fixedWireChannel(connection);
        }
    }
    at.step = step::reply;
    if (options.testSize) return scriptedTest(*channel, *options.testSize, options.json);
    return promptLoop(*channel, std::cin);
}

// For a script: what failed, where, and why.
std::string jsonFailure(const ClientFailure& failure) {
    return "{\"error\": " + jsonString(failure.line) + ", \"step\": " + jsonString(failure.step) +
           ", \"cause\": " + jsonString(failure.reason.empty() ? failure.cause : failure.reason) + "}";
}

// The failure's console lines, its cause line and, for a script, the report
// that there is no result. Where the console is standard error the cause
// line says it all, once.
void reportFailure(const ClientFailure& failure, const ClientOptions& options) {
    if (consoleIsStandardOutput()) {
        if (!failure.lineBefore.empty()) writeLine(failure.lineBefore);
        writeLine(failure.line);
    }
    writeCauseLine(failure.cause);
    if (options.json) writeReport(jsonFailure(failure));
}

// --forget: the pins of one server go, whatever their protocol.
int forgetPins(const ClientOptions& options) {
    const std::string server = canonicalHost(*options.host) + " port " + std::to_string(*options.port);
    const ForgetResult result = forgetServer(kKnownServersFile, *options.host, *options.port);
    if (!result.failure.empty()) {
        writeCauseLine("could not remove the pins of " + server + ": " + result.failure);
        return kFailureStatus;
    }
    const std::string file = workingDirectory() + "/" + kKnownServersFile;
    if (result.removed == 0)
        writeLine("No pin of " + server + " in " + file);
    else
        writeLine("Removed " + std::to_string(result.removed) +
                  (result.removed == 1 ? " pin of " : " pins of ") + server + " from " + file);
    return 0;
}

}  // namespace

// Writes to the server fail without a signal; SIGPIPE comes only from a
// standard output whose reader has gone (client | head), where no console
// line can be told any more. It may come on a library thread; the handler
// only uses async-signal-safe calls and never returns.
void onBrokenOutput(int /*signalNumber*/) { endOnClosedOutput(); }

int main(int argc, char** argv) {
    reserveStandardStreams();
    const std::variant<CommandLine, int> commandLine = parseCommandLine(argc, argv, kProgram);
    if (const int* status = std::get_if<int>(&commandLine)) return *status;
    const std::variant<ClientOptions, int> parsed = clientOptions(std::get<CommandLine>(commandLine));
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    if (std::get<CommandLine>(commandLine).fingerprint)
        return printOwnFingerprint(std::get<CommandLine>(commandLine).has("tls"));
    const ClientOptions& options = std::get<ClientOptions>(parsed);
    if (options.forget) return forgetPins(options);
    if (options.json) setConsoleOutput(options.quiet ? kNoConsole : STDERR_FILENO);
    setNoticesShown(!options.quiet);
    setProgressShown(!options.json && !options.quiet && ::isatty(STDERR_FILENO) == 1);

    struct sigaction brokenOutput {};
    brokenOutput.sa_handler = onBrokenOutput;
    sigemptyset(&brokenOutput.sa_mask);
    ::sigaction(SIGPIPE, &brokenOutput, nullptr);

    TCPSocket connection;
    Whereabouts at;
    try {
        return runClient(connection, options, at);
    } catch (...) {
        // The one place where a failure becomes its lines and the exit status.
        ClientFailure failure = describeCurrentFailure();
        if (failure.step == nullptr) failure.step = at.step;
        if (at.connected && connectionBrokeWhileWriting()) {
            // A write that found the server gone ends the session without
            // its last line.
            failure.line = "Server connection terminated unexpectedly";
            reportFailure(failure, options);
            writeLine("Exiting");
            closeQuietly(connection);
            return kFailureStatus;
        }
        reportFailure(failure, options);
        if (at.connected) return endSession(connection, kFailureStatus);
        closeQuietly(connection);
        return kFailureStatus;
    }
}
