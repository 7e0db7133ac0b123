// SPDX-License-Identifier: MIT
// The second protocol as each end runs it: a TLS 1.3 handshake of either
// role on a connected TCPSocket, with the program's pin or allow-list check
// on the peer's identity, after which the socket's send, receive and
// receiveAndCount carry each message inside TLS as one plain frame (its
// length in ASCII decimal, one 0x00 byte, the payload), and close() sends
// TLS's close_notify first.
//
// Each end is an Ed25519 key pair presented in a self-signed certificate made
// in memory; chains and names are not checked. The trust is the check: the
// handshake proves that the peer holds the private key of the identity it
// shows, and the check decides whether that identity is welcome.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "TCPSocket.h"

// One end's identity under TLS: its key pair and the fingerprint of its
// public key, shared cheaply by every connection that presents it.
class TlsIdentity {
public:
    // The pair in two DER files (the public key a SubjectPublicKeyInfo, the
    // private key PKCS #8, 0600 from its creation), loaded, or made there at
    // a first start and in place of a pair that cannot be used, under the
    // same lock and rules as initKeys; notice is told of a pair set aside
    // and of a private key file made 0600. Throws SocketException when the
    // files cannot be set up.
    static TlsIdentity fromKeyFiles(const std::string& publicKeyPath, const std::string& privateKeyPath);
    static TlsIdentity fromKeyFiles(const std::string& publicKeyPath, const std::string& privateKeyPath,
                                    const TCPSocket::KeyNotice& notice);
    // A pair that lives in memory only.
    static TlsIdentity generate();

    // "SHA256:" and the unpadded base64 of SHA-256 over the public key
    // file's bytes, as
    //   openssl dgst -sha256 -binary <public key file> | base64 | tr -d =
    // gives it.
    const std::string& fingerprint() const;

    // The library's own view of it.
    struct Parts;
    const Parts& parts() const { return *held; }

private:
    explicit TlsIdentity(std::shared_ptr<const Parts> parts);
    std::shared_ptr<const Parts> held;
};

// The pin or allow-list check, given the fingerprint of the key the peer
// proved it holds. False refuses the peer: nothing is sent after the
// handshake, and the handshake throws "TLS: The peer's identity was refused".
using TlsIdentityCheck = std::function<bool(const std::string& peerFingerprint)>;

// The server's and the client's handshake on a connected socket, within
// TCPSocket::kKeyExchangeTimeLimit from the start (or a read deadline already
// set, if it comes first). No check accepts every peer. Returns the peer's
// fingerprint once it has been accepted. Throws SocketException:
//   "TLS: Handshake failed"  a read or write failed (lastFailureReason says
//                            why: "timed out" for a silent peer), or TLS
//                            refused the peer (its words as the reason)
//   "TLS: The peer's identity was refused"  the check said no
std::string handshakeTlsAsServer(TCPSocket& connection, const TlsIdentity& own,
                                 const TlsIdentityCheck& check = {});
std::string handshakeTlsAsClient(TCPSocket& connection, const TlsIdentity& own,
                                 const TlsIdentityCheck& check = {});
