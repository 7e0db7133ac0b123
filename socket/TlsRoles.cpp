// SPDX-License-Identifier: MIT
// The blocking driver of the TLS handshake machine on a TCPSocket's
// connection; the message stream over the channel it splits into is what
// the socket's message calls use from then on.
#include "TlsRoles.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "Failure.h"
#include "SocketParts.h"
#include "TlsContext.h"
#include "TlsHandshake.h"
#include "TlsIdentity.h"
#include "TlsMessageStream.h"

// Runs the TLS handshake of either role on a connected socket and, once the peer is accepted,
// gives that socket its encrypted message stream. An identity holds one context per role, built
// once and shared by its copies, and a handshake picks the one for its role. Bytes then go in
// turns: what the machine has pending is written, one whole record is read and fed back, until it
// needs no more or refuses. Success splits the machine into a channel and the peer's fingerprint;
// the channel becomes the socket's stream and the fingerprint is returned.
struct TlsIdentity::Parts {
    explicit Parts(securesocket::TlsIdentity own)
        : identity(std::move(own)),
          server(securesocket::TlsRole::server, identity),
          client(securesocket::TlsRole::client, identity) {}

    const securesocket::TlsContext& context(securesocket::TlsRole role) const {
        return role == securesocket::TlsRole::server ? server : client;
    }

    // Declared before the two contexts because members are initialised in declaration order and
    // both contexts are built from it.
    securesocket::TlsIdentity identity;
    securesocket::TlsContext server;
    securesocket::TlsContext client;
};

namespace {

using securesocket::Failure;
using securesocket::TlsHandshake;
using securesocket::writePending;

constexpr const char* kHandshakeFailed = "TLS: Handshake failed";
constexpr const char* kPeerRefused = "TLS: The peer's identity was refused";
constexpr const char* kRefusedByCheck = "refused by the check";
constexpr const char* kNotTls = "the peer does not speak TLS";

// The contexts' failures leave as SocketExceptions, as the identity's own do.
std::shared_ptr<const TlsIdentity::Parts> withContexts(securesocket::TlsIdentity own) {
    return securesocket::atBoundary(
        [&] { return std::make_shared<const TlsIdentity::Parts>(std::move(own)); });
}

// Any failure of a handshake's read or write, as the handshake's.
template <typename Work>
void asHandshakeStep(Work work) {
    try {
        work();
    } catch (const Failure& failure) {
        // The reason and error number are carried over and only the message changes: "TCP: Could
        // not read from socket." leaves as "TLS: Handshake failed". Exceptions of other types pass
        // through untouched.
        throw Failure(kHandshakeFailed, failure.reason(), failure.error(), Failure::Kind::read);
    }
}

// One whole record into buffer, its size; bytes that are no TLS record are
// the handshake's failure.
std::size_t readRecord(securesocket::Connection& connection, securesocket::TlsRecordBuffer& buffer) {
    std::size_t size = 0;
    securesocket::TlsRecordRead read = securesocket::TlsRecordRead::notTls;
    asHandshakeStep([&] { read = securesocket::readTlsRecord(connection, buffer, size); });
    // A record whose length is over the limit ends here too, with the same reason as bytes of a
    // wrong type.
    if (read != securesocket::TlsRecordRead::record) throw Failure(kHandshakeFailed, kNotTls);
    return size;
}

// The alert of a refusal is a courtesy; the refusal stands without it.
void sendAlert(securesocket::Connection& connection, TlsHandshake& handshake) {
    try {
        writePending(connection, handshake);
    } catch (const Failure&) {
    }
}

std::string handshake(TCPSocket& socket, const TlsIdentity& own, const TlsIdentityCheck& check,
                      securesocket::TlsRole role) {
    return securesocket::atBoundary([&] {
        securesocket::SocketParts& parts = securesocket::partsOf(socket);
        bool refusedByCheck = false;
        // An empty text accepts the peer and any other is the reason for refusing it. The flag
        // lets the code after the loop tell the check's refusal from one made by TLS itself.
        TlsHandshake machine(own.parts().context(role), [&](const std::string& fingerprint) {
            if (!check || check(fingerprint)) return std::string();
            refusedByCheck = true;
            return std::string(kRefusedByCheck);
        });
        // Takes the earlier of the deadline already set and now plus the limit. Its destructor
        // puts the previous deadline back on every way out, exceptions included.
        const ReadDeadline bound(socket, TCPSocket::kKeyExchangeTimeLimit);
        const auto record = std::make_unique<securesocket::TlsRecordBuffer>();
        while (machine.need() == TlsHandshake::Need::bytes) {
            // Written before each read, since the peer may be waiting for these bytes before it
            // answers; reading first could leave both ends waiting until the deadline.
            asHandshakeStep([&] { writePending(parts.connection, machine); });
            if (machine.need() != TlsHandshake::Need::bytes) break;
            // The record is passed by reference and readRecord runs before the call is entered, so
            // feedTlsRecord sees the bytes just read.
            securesocket::feedTlsRecord(machine, *record, readRecord(parts.connection, *record));
        }
        if (machine.need() == TlsHandshake::Need::refused) {
            sendAlert(parts.connection, machine);
            if (refusedByCheck) throw Failure(kPeerRefused, kRefusedByCheck);
            throw Failure(kHandshakeFailed, machine.failure());
        }
        securesocket::TlsSplit split = machine.split();
        auto stream =
            std::make_unique<securesocket::TlsMessageStream>(parts.connection, std::move(split.channel));
        // A done client's last flight travels in the channel's pending bytes.
        asHandshakeStep([&] { stream->flush(); });
        // Installed only after the flush has succeeded, so a failed last write leaves the socket's
        // earlier parts as they were.
        parts.tls = std::move(stream);
        parts.sendingHalfSet = parts.receivingHalfSet = true;
        return split.peerFingerprint;
    });
}

}  // namespace

TlsIdentity::TlsIdentity(std::shared_ptr<const Parts> parts) : held(std::move(parts)) {}

TlsIdentity TlsIdentity::fromKeyFiles(const std::string& publicKeyPath, const std::string& privateKeyPath) {
    return fromKeyFiles(publicKeyPath, privateKeyPath, [](const std::string&) {});
}

TlsIdentity TlsIdentity::fromKeyFiles(const std::string& publicKeyPath, const std::string& privateKeyPath,
                                      const TCPSocket::KeyNotice& notice) {
    return TlsIdentity(
        withContexts(securesocket::TlsIdentity::fromKeyFiles(publicKeyPath, privateKeyPath, notice)));
}

TlsIdentity TlsIdentity::generate() {
    return TlsIdentity(withContexts(securesocket::TlsIdentity::generate()));
}

// The reference points into the shared parts, so it stays valid while some copy of this identity
// holds them.
const std::string& TlsIdentity::fingerprint() const { return held->identity.fingerprint(); }

std::string handshakeTlsAsServer(TCPSocket& connection, const TlsIdentity& own,
                                 const TlsIdentityCheck& check) {
    return handshake(connection, own, check, securesocket::TlsRole::server);
}

std::string handshakeTlsAsClient(TCPSocket& connection, const TlsIdentity& own,
                                 const TlsIdentityCheck& check) {
    return handshake(connection, own, check, securesocket::TlsRole::client);
}
