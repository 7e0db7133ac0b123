// SPDX-License-Identifier: MIT
#include "TlsContext.h"

#include <openssl/err.h>

#include "Failure.h"

namespace securesocket {

namespace {

void require(bool set, const char* what) {
    if (set) return;
    ERR_clear_error();
    throw Failure(std::string("TCP: Could not set up TLS: ") + what);
}

// Called by libssl for each certificate of the peer's chain, once per
// problem found. Only the peer's own certificate counts, and of it only the
// key: a self-signed or expired certificate is as good as any.
int verifyPeerKey(int /*preverified*/, X509_STORE_CTX* store) {
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
    EVP_PKEY* key = X509_get0_pubkey(X509_STORE_CTX_get_current_cert(store));
    if (key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519) return 1;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* why = ssl ? static_cast<std::string*>(SSL_get_ex_data(ssl, tlsRefusalSlot())) : nullptr;
    if (why != nullptr) *why = "TLS: The peer's key is " + keyTypeName(key) + ", not Ed25519";
    return 0;
}

}  // namespace

int tlsRefusalSlot() {
    static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

TlsContext::TlsContext(TlsRole role, const TlsIdentity& own)
    : ownRole(role),
      context(SSL_CTX_new(role == TlsRole::server ? TLS_server_method() : TLS_client_method())) {
    SSL_CTX* c = context.get();
    require(c != nullptr, "no context");
    require(SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) == 1 &&
                SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) == 1,
            "TLS 1.3 only");
    require(SSL_CTX_set_ciphersuites(c, kCiphersuites) == 1, "the ciphersuites");
    require(SSL_CTX_set1_groups_list(c, kGroups) == 1, "the groups");
    // The server's order of suites counts, so that every client gets
    // AES-128-GCM where it offers it.
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
    require(SSL_CTX_set_num_tickets(c, 0) == 1, "no session tickets");
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    require(SSL_CTX_set_max_early_data(c, 0) == 1 && SSL_CTX_set_recv_max_early_data(c, 0) == 1,
            "no early data");
    require(SSL_CTX_use_certificate(c, own.certificate()) == 1 &&
                SSL_CTX_use_PrivateKey(c, own.privateKey()) == 1 && SSL_CTX_check_private_key(c) == 1,
            "the own identity");
    // The server asks every client for its certificate; a client always
    // gets the server's in TLS 1.3 without resumption.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | (role == TlsRole::server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                       verifyPeerKey);
}

}  // namespace securesocket
