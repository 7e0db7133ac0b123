// SPDX-License-Identifier: MIT
// The settings of every TLS connection of one role, made once and shared by
// all of its handshakes: TLS 1.3 only, three AEAD suites, two groups, the
// own identity's certificate, and the peer's certificate required, with an
// Ed25519 key. Nothing that would let a connection skip the checks of the
// peer's identity is on: no session tickets, no session cache and so no
// resumption, no early data, no renegotiation, no compression.
//
// A peer's certificate is taken for its key alone: chains, names and dates
// do not apply, since the pins and the allow-list are the trust and the
// handshake itself proves that the peer holds the key it shows.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "TlsIdentity.h"

namespace securesocket {

enum class TlsRole { server, client };

class TlsContext {
public:
    // Takes references of its own to the identity's key and certificate.
    // Throws Failure when libssl refuses a setting.
    TlsContext(TlsRole role, const TlsIdentity& own);

    TlsRole role() const { return ownRole; }
    SSL_CTX* get() const { return context.get(); }

    // The ciphersuites and groups, in the order this end prefers them.
    static constexpr const char* kCiphersuites =
        "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
    static constexpr const char* kGroups = "X25519:P-256";

private:
    struct ContextFree {
        void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
    };
    TlsRole ownRole;
    std::unique_ptr<SSL_CTX, ContextFree> context;
};

// Where a connection's verify callback puts why it refused the peer's
// certificate: a std::string of the connection's own, set with
// SSL_set_ex_data under this index.
int tlsRefusalSlot();

}  // namespace securesocket
