// SPDX-License-Identifier: MIT
// The server program: reads socket.conf, then serves clients until SIGINT or
// SIGTERM.
#include <openssl/crypto.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <variant>

#include "CauseLine.h"
#include "CommandLine.h"
#include "Config.h"
#include "ExitStatus.h"
#include "HeldConnections.h"
#include "Log.h"
#include "MessageBudget.h"
#include "PostgresReplayStore.h"
#include "PrintFingerprint.h"
#include "ReplayGuard.h"
#include "ServerFiles.h"
#include "StandardStreams.h"
#include "StartCheck.h"
#include "StartThread.h"
#include "TCPServer.h"
#include "TCPSocket.h"
#include "TlsIdentity.h"

namespace {

sigset_t interruptSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

// SIGINT and SIGTERM are taken by one thread that waits for them, so the stop
// runs as ordinary code rather than inside a handler. Every other thread
// inherits the block.
void* watchInterrupts(void*) {
    const sigset_t signals = interruptSignals();
    for (;;) {
        int signalNumber = 0;
        if (sigwait(&signals, &signalNumber) == 0) onInterrupt(signalNumber);
    }
    return nullptr;
}

bool startInterruptWatcher() {
    const sigset_t signals = interruptSignals();
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return false;
    // It only waits and logs.
    return securesocket::startThread(watchInterrupts, nullptr, securesocket::kOwnStackSize,
                                     securesocket::ThreadEnd::detached);
}

// Serves until stop, then 0. A failure the program itself words gets its
// log line and its exit status here, its cause line written where it was
// found, which knows more (the line of socket.conf that is wrong, say); the
// library's failures are thrown.
int serve(TCPServer& server) {
    if (!startInterruptWatcher()) {
        writeCauseLine("could not start the thread that waits for SIGINT");
        logLine("TCP: Could not set up the interrupt handling");
        return 1;
    }
    std::string address;
    int port = 0;
    ServerSettings settings;
    if (!loadConfig(address, port, settings)) {
        logLine("TCP: Configuration couldn't be loaded");
        return kFailureStatus;
    }
    if (settings.messageMemoryLimit) messageBudget().setLimit(*settings.messageMemoryLimit);
    const ReplayGuardMaker guard = chooseReplayGuard(settings);
    // A connection held in its address's line keeps a descriptor.
    raiseDescriptorLimit();
    server.run(address, port, settings, guard);
    return 0;
}

// The one place where a failure becomes its line, its cause line and the
// exit status.
int serveToStatus(TCPServer& server) {
    try {
        return serve(server);
    } catch (const SocketException& error) {
        logLine(error.getMessage());  // the key files, the replay record or the listener
        writeCauseOf(error);
        return kFailureStatus;
    } catch (const std::bad_alloc& error) {
        logLine(error.what());
        writeCauseLine("out of memory");
        return kFailureStatus;
    } catch (const std::exception& error) {
        logLine(error.what());  // a replay-store setting refused, say
        writeCauseLine(causeText(error.what()));
        return kFailureStatus;
    } catch (...) {
        logLine("TCP: Server failed");
        writeCauseLine("the server failed with an error of no known kind");
        return kFailureStatus;
    }
}

const ProgramDescription kProgram{
    "server",
    "Encrypted TCP echo server. It listens on the address and port in socket.conf,\n"
    "with its key pair in bin/, both in the working directory (or DIR), and serves\n"
    "clients until SIGINT. It tells a service manager that it listens through\n"
    "NOTIFY_SOCKET, when that is set.\n",
    "show the fingerprint of the server's public key and exit;\n"
    "with no key pair yet it says so and makes none (the server\n"
    "makes its pair when it starts)",
    "the directory that holds socket.conf and bin/\n"
    "(default: the working directory)",
    {{"check", nullptr,
      "read socket.conf and the key pair as a start would,\n"
      "changing nothing; print each warning and refusal\n"
      "and exit 1 if a start would be refused, else 0",
      't'},
     {"tls", nullptr,
      "with --fingerprint: the fingerprint of the server's\n"
      "TLS identity (bin/tls_public.key) instead"},
     {"init-replay-store", "URI",
      "for an administrator of the PostgreSQL replay store:\n"
      "connect to URI, make the schema securesocket and its\n"
      "table seen_key_blocks (or take over the table an\n"
      "earlier release made), grant the role ROLE SELECT\n"
      "and INSERT on it and nothing more, and exit"}},
    "[ROLE]",
    1};

// The administrator's set-up of the replay store: its lines, or its refusal
// on standard error, with the exit status.
int initReplayStore(const CommandLine& line) {
    if (line.operands.empty())
        return usageError(kProgram, "--init-replay-store needs the ROLE after its URI");
    try {
        for (const std::string& done : PostgresReplayStore::initReplayStore(
                 line.options.at("init-replay-store"), line.operands.front()))
            logLine(done);
        flushLog();
        return 0;
    } catch (const ReplayStoreRefused& refusal) {
        logLine(refusal.what());
        writeCauseLine(causeText(refusal.what()));
        flushLog();
        return kFailureStatus;
    }
}

int printOwnFingerprint(bool tls) {
    if (!tls) return printFingerprint(kServerPublicKeyFile, kServerPrivateKeyFile, MissingKeyPair::refuse);
    return printFingerprint(
        kServerTlsPublicKeyFile, kServerTlsPrivateKeyFile, MissingKeyPair::refuse,
        [](const std::string& publicKeyPath, const std::string& privateKeyPath) {
            return securesocket::TlsIdentity::fromKeyFiles(publicKeyPath, privateKeyPath).fingerprint();
        },
        "the server makes its TLS identity when it first starts with a tls-port");
}

}  // namespace

int main(int argc, char** argv) {
    // Detached session threads may still be ending while the process exits;
    // libcrypto's own clean-up at exit would tear down the state their ends
    // still use, so it is left to the system, as libcrypto allows.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    reserveStandardStreams();
    const std::variant<CommandLine, int> commandLine = parseCommandLine(argc, argv, kProgram);
    if (const int* status = std::get_if<int>(&commandLine)) return *status;
    const CommandLine& line = std::get<CommandLine>(commandLine);
    if (line.has("init-replay-store")) return initReplayStore(line);
    // ROLE belongs to --init-replay-store alone.
    if (!line.operands.empty())
        return usageError(kProgram, "unexpected argument '" + line.operands.front() + "'");
    if (line.fingerprint) return printOwnFingerprint(line.has("tls"));
    if (std::get<CommandLine>(commandLine).has("check")) return checkStart();
    auto server = std::make_unique<TCPServer>();
    const int status = serveToStatus(*server);
    const bool sessionsOpen = server->threadsAlive() > 0;
    server.reset();
    flushLog();
    if (sessionsOpen) {
        // Sessions still open are cut off here; static destructors must not
        // run under their threads.
        std::fflush(stdout);
        _exit(status);
    }
    return status;
}
