// SPDX-License-Identifier: MIT
#include "TlsHandshake.h"

#include <openssl/err.h>

#include <algorithm>
#include <stdexcept>

#include "Internal.h"

namespace securesocket {

TlsHandshake::TlsHandshake(const TlsContext& context, TlsPeerCheck check)
    : check(std::move(check)), pipe(std::make_unique<TlsPipe>(context.get())) {
    SSL* ssl = pipe->ssl();
    SSL_set_ex_data(ssl, tlsRefusalSlot(), &certificateRefusal);
    if (context.role() == TlsRole::server)
        SSL_set_accept_state(ssl);
    else
        SSL_set_connect_state(ssl);
    // The client's hello is ready before anything arrives.
    if (context.role() == TlsRole::client) advance();
}

void TlsHandshake::sent(std::size_t count) {
    if (pipe) pipe->sent(count);
}

std::size_t TlsHandshake::wanted() const {
    if (step != Need::bytes) return 0;
    return kUnreadBound - std::min(kUnreadBound, pipe->unread());
}

void TlsHandshake::feed(const char* bytes, std::size_t count) {
    if (step == Need::refused || !pipe) return;
    if (step == Need::bytes && count > wanted())
        throw std::logic_error("more bytes than the handshake wants");
    pipe->feed(bytes, count);
    if (step == Need::bytes) advance();
}

void TlsHandshake::advance() {
    ERR_clear_error();
    const int result = SSL_do_handshake(pipe->ssl());
    if (result == 1) return finish();
    if (SSL_get_error(pipe->ssl(), result) == SSL_ERROR_WANT_READ) return;
    if (!certificateRefusal.empty()) {
        ERR_clear_error();
        return refuse(certificateRefusal);
    }
    refuse(tlsFailure("Handshake failed"));
}

void TlsHandshake::finish() {
    SSL* ssl = pipe->ssl();
    X509* certificate = SSL_get0_peer_certificate(ssl);
    // Settings that held would not let either of these through; a handshake
    // that got past them anyway is not one to trust.
    if (SSL_version(ssl) != TLS1_3_VERSION) return refuse("TLS: The handshake was not TLS 1.3");
    if (certificate == nullptr) return refuse("TLS: The peer showed no certificate");
    try {
        fingerprint = fingerprintOfSpkiDer(subjectPublicKeyInfoOf(X509_get0_pubkey(certificate)));
    } catch (const std::exception&) {
        return refuse("TLS: The peer's key cannot be read");
    }
    std::string refusal = check ? check(fingerprint) : std::string();
    if (!refusal.empty()) {
        // Not even the own last flight goes to a peer that is refused.
        pipe->discardPending();
        return refuse(std::move(refusal));
    }
    step = Need::done;
}

void TlsHandshake::refuse(std::string reason) {
    why = std::move(reason);
    step = Need::refused;
}

TlsSplit TlsHandshake::split() {
    if (step != Need::done || !pipe) throw std::logic_error("a split of a handshake that is not done");
    // No verify callback runs after the handshake: no renegotiation, no
    // certificate asked for later.
    SSL_set_ex_data(pipe->ssl(), tlsRefusalSlot(), nullptr);
    return TlsSplit{TlsChannel(std::move(pipe)), fingerprint};
}

}  // namespace securesocket
