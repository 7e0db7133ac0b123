// SPDX-License-Identifier: MIT
// The blocking drivers of the two handshake machines: each does what its
// machine asks, on the connection of a TCPSocket, one step of the protocol
// at a time, with the program's checks between them, and hands the split to
// the object. A failure names the step as the façade's four steps are named.
#include "KeyExchangeRoles.h"

#include <exception>
#include <optional>

#include "ClientHandshake.h"
#include "Failure.h"
#include "HandshakeDriver.h"
#include "Internal.h"
#include "RandomSource.h"
#include "ServerHandshake.h"
#include "SocketParts.h"

namespace {

using securesocket::HandshakeNeed;

// Runs the steps of one end in turn and notes the first that fails.
class Steps {
public:
    Steps(TCPSocket& connection, std::string* failure) : connection(connection), failure(failure) {}

    // The step's reason, when it has one, is left for lastFailureReason().
    template <typename Step>
    bool run(const char* name, Step step) {
        securesocket::noteFailureReason("");
        try {
            if (securesocket::atBoundary(step)) return true;
            note(name, "failed");
        } catch (const SocketException& error) {
            note(name, error.getMessage());
        } catch (const std::exception& error) {
            note(name, error.what());
        } catch (...) {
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

// The public-key steps report a failed read or write as false, the
// session-key steps let it out, as the façade's steps do.
template <typename Transfer>
bool transfer(bool publicKeyStep, Transfer move) {
    if (!publicKeyStep) {
        move();
        return true;
    }
    try {
        move();
        return true;
    } catch (const SocketException&) {
        return false;
    }
}

template <typename Handshake>
class Driver {
public:
    Driver(TCPSocket& connection, Handshake& handshake, const PeerChecks& checks, std::string* failure)
        : connection(connection),
          parts(securesocket::partsOf(connection)),
          handshake(handshake),
          checks(checks),
          steps(connection, failure) {}

    bool run() {
        for (;;) {
            const HandshakeNeed need = handshake.need();
            if (need == HandshakeNeed::done) return finished();
            const bool receiving = need == HandshakeNeed::bytes && handshake.pending().empty();
            // Each receiving step has the exchange's time limit to itself.
            if (!receiving || (bound && boundForBlock != handshake.readingBlock())) bound.reset();
            if (!step(need)) return false;
        }
    }

private:
    bool step(HandshakeNeed need) {
        switch (need) {
            case HandshakeNeed::done:
            case HandshakeNeed::refused:
                return false;
            case HandshakeNeed::bytes:
                return handshake.pending().empty() ? receive() : send();
            case HandshakeNeed::peerKeyWork:
                return steps.run("receivePublicKey", [&] { return takePeerKey(); });
            case HandshakeNeed::peerKeyCheck:
                if (!steps.check("check of the peer's public key", checks.afterPeerPublicKey)) return false;
                handshake.acceptPeerKey();
                return ownBlockMade();
            case HandshakeNeed::unwrap:
                return steps.run("receiveSessionKey", [&] { return unwrap(); });
            case HandshakeNeed::blockCheck:
                if (!steps.check("check of the peer's session key", checks.afterPeerSessionKey)) return false;
                handshake.finish();
                return ownBlockMade();
        }
        return false;
    }

    bool send() {
        // Every byte pending goes out at once, so the block is alone there.
        const bool publicKeyStep = !handshake.sendingBlock();
        return steps.run(publicKeyStep ? "sendPublicKey" : "sendSessionKey", [&] {
            return transfer(publicKeyStep, [&] {
                const std::string_view bytes = handshake.pending();
                connection.writeExact(bytes.data(), static_cast<int>(bytes.size()));
                handshake.sent(bytes.size());
                if (handshake.ownBlockSent()) connection.noteSessionKeySent();
            });
        });
    }

    bool receive() {
        const bool publicKeyStep = !handshake.readingBlock();
        return steps.run(publicKeyStep ? "receivePublicKey" : "receiveSessionKey", [&] {
            if (!bound) {
                // The whole part, not each wait, within the bound: a peer
                // that drips its bytes cannot stretch the step.
                bound.emplace(connection, TCPSocket::kKeyExchangeTimeLimit);
                boundForBlock = handshake.readingBlock();
            }
            return transfer(publicKeyStep,
                            [&] {
                                std::string bytes(handshake.wanted(), '\0');
                                connection.readExact(bytes.data(), static_cast<int>(bytes.size()));
                                handshake.feed(bytes.data(), bytes.size());
                            }) &&
                   handshake.need() != HandshakeNeed::refused;
        });
    }

    bool takePeerKey() {
        securesocket::PeerKeyWork work = securesocket::peerKeyWork(
            handshake.peerKeyText(), handshake.ownSessionKey(), securesocket::threadRandom());
        const bool accepted = work.key.has_value();
        if (accepted) connection.adoptPeerPublicKey(*work.key);
        handshake.takePeerKeyWork(std::move(work));
        if (!accepted) securesocket::peerKeyRefused().report();
        return accepted;
    }

    bool unwrap() {
        const securesocket::wire::SessionKey peer =
            parts.keys().unwrap(handshake.peerBlock(), securesocket::threadRandom());
        handshake.takeSessionKey(peer);
        connection.adoptPeerSessionKey(peer.key, peer.iv, handshake.peerBlock());
        return true;
    }

    // A machine refused after a check passed only when it had no own block
    // to queue: the session-key step that would have sent it failed.
    bool ownBlockMade() {
        if (handshake.need() != HandshakeNeed::refused) return true;
        return steps.run("sendSessionKey",
                         [&]() -> bool { throw securesocket::Failure(handshake.failure()); });
    }

    // The split: the channel's keys are the object's from here on.
    bool finished() {
        parts.takeSplit(handshake.split());
        return true;
    }

    TCPSocket& connection;
    securesocket::SocketParts& parts;
    Handshake& handshake;
    const PeerChecks& checks;
    Steps steps;
    std::optional<ReadDeadline> bound;
    bool boundForBlock = false;
};

// The machine of a role over the object's own key pair and session key.
template <typename Handshake>
bool drive(TCPSocket& connection, const PeerChecks& checks, std::string* failure) {
    securesocket::SocketParts& parts = securesocket::partsOf(connection);
    Handshake handshake(parts.keys().publicKeyFrame(), parts.channel.keys().send);
    return Driver<Handshake>(connection, handshake, checks, failure).run();
}

}  // namespace

bool securesocket::driveServerHandshake(TCPSocket& connection, const PeerChecks& checks,
                                        std::string* failure) {
    return drive<ServerHandshake>(connection, checks, failure);
}

bool exchangeKeysAsServer(TCPSocket& connection, const PeerChecks& checks, std::string* failure) {
    Steps steps(connection, failure);
    return steps.run("generateSessionKey", [&] {
        connection.generateSessionKey();
        return true;
    }) && securesocket::driveServerHandshake(connection, checks, failure);
}

bool exchangeKeysAsClient(TCPSocket& connection, const PeerChecks& checks, std::string* failure) {
    return drive<securesocket::ClientHandshake>(connection, checks, failure);
}

void adoptListenerKeys(TCPSocket& connection, TCPSocket& listener) {
    // adoptKeys copies the keys and marks the sending half as set, so the listener must have its
    // keys by now.
    connection.adoptKeys(listener.getPublicKey(), listener.getPrivateKey(), listener.getSessionKey(),
                         listener.getSessionIV());
}
