// SPDX-License-Identifier: MIT
#include "KeyExchangeRoles.h"

#include <sys/socket.h>

#include <exception>
#include <thread>

#include "Internal.h"

namespace {

// Runs the steps of one end in turn and notes the first that fails.
class Steps {
public:
    Steps(TCPSocket& connection, std::string* failure) : connection(connection), failure(failure) {}

    // The step's reason, when it has one, is left for lastFailureReason().
    template <typename Step>
    bool run(const char* name, Step step) {
        // Clearing the reason first keeps a step that fails without giving one from being paired
        // with an earlier step's reason.
        securesocket::noteFailureReason("");
        try {
            if (step()) return true;
            // sendPublicKey and receivePublicKey catch SocketException themselves and return
            // false, so such a failure reads "receivePublicKey: failed".
            note(name, "failed");
        } catch (const SocketException& error) {
            // The session-key steps report by throwing, giving for example "sendSessionKey: TCP:
            // Peer public key is not 1024 bits."
            note(name, error.getMessage());
        } catch (const std::exception& error) {
            note(name, error.what());
        } catch (...) {
            // Nothing may escape from here: exchangeKeysBetween runs the server's half on its own
            // thread, where an uncaught exception would end the process.
            note(name, "unknown failure");
        }
        return false;
    }

    // A check a program did not ask for passes.
    bool check(const char* name, const PeerCheck& peerCheck) {
        return !peerCheck || run(name, [&] { return peerCheck(connection); });
    }

private:
    void note(const char* name, const std::string& why) {
        // Left untouched when every step succeeds, so a caller should go by the returned bool and
        // not by this text.
        if (failure) *failure = std::string(name) + ": " + why;
    }

    TCPSocket& connection;
    std::string* failure;
};

}  // namespace

bool exchangeKeysAsServer(TCPSocket& connection, const PeerChecks& checks, std::string* failure) {
    Steps steps(connection, failure);
    // The && chain stops at the first false. receivePublicKey has to precede sendSessionKey, which
    // wraps the key under the peer's public key.
    return steps.run("sendPublicKey", [&] { return connection.sendPublicKey(); }) &&
           steps.run("receivePublicKey", [&] { return connection.receivePublicKey(); }) &&
           steps.check("check of the peer's public key", checks.afterPeerPublicKey) &&
           steps.run("sendSessionKey",
                     [&] {
                         connection.sendSessionKey();
                         return true;
                     }) &&
           steps.run("receiveSessionKey",
                     [&] {
                         connection.receiveSessionKey();
                         return true;
                     }) &&
           steps.check("check of the peer's session key", checks.afterPeerSessionKey);
}

bool exchangeKeysAsClient(TCPSocket& connection, const PeerChecks& checks, std::string* failure) {
    Steps steps(connection, failure);
    // Mirrors the server's order, so that one end sends while the other reads; if both began by
    // reading, neither would get a byte.
    return steps.run("receivePublicKey", [&] { return connection.receivePublicKey(); }) &&
           steps.check("check of the peer's public key", checks.afterPeerPublicKey) &&
           steps.run("sendPublicKey", [&] { return connection.sendPublicKey(); }) &&
           steps.run("receiveSessionKey",
                     [&] {
                         connection.receiveSessionKey();
                         return true;
                     }) &&
           steps.check("check of the peer's session key", checks.afterPeerSessionKey) &&
           steps.run("sendSessionKey", [&] {
               connection.sendSessionKey();
               return true;
           });
}

void adoptListenerKeys(TCPSocket& connection, TCPSocket& listener) {
    // adoptKeys copies the keys and marks the sending half as set, so the listener must have its
    // keys by now.
    connection.adoptKeys(listener.getPublicKey(), listener.getPrivateKey(), listener.getSessionKey(),
                         listener.getSessionIV());
}

namespace {

void shutDownUnless(bool done, TCPSocket& end) {
    // Shutting down wakes a peer blocked in a read, yet leaves the descriptor open for its owner
    // to close.
    if (!done && end.getSocket() > 0) ::shutdown(end.getSocket(), SHUT_RDWR);
}

}  // namespace

PairedExchange exchangeKeysBetween(TCPSocket& serverEnd, TCPSocket& clientEnd) {
    PairedExchange result;
    // Each end waits for the other's bytes, so the halves need two threads. They write separate
    // fields of result, and join comes before it is read.
    std::thread serverSide([&] {
        result.serverOk = exchangeKeysAsServer(serverEnd, {}, &result.serverError);
        shutDownUnless(result.serverOk, serverEnd);
    });
    result.clientOk = exchangeKeysAsClient(clientEnd, {}, &result.clientError);
    // Must come before the join, or a failed client would leave the server thread waiting for
    // bytes.
    shutDownUnless(result.clientOk, clientEnd);
    serverSide.join();
    return result;
}
