// SPDX-License-Identifier: MIT
// Who one end is under TLS: an Ed25519 key pair, kept in two DER files (the
// public key a SubjectPublicKeyInfo, the private key PKCS #8) under the
// rules of every key pair of the library, and a self-signed certificate
// made from it in memory at each start and never stored. Chains and names
// are not checked by either end, so the certificate carries nothing but the
// key in a well-formed shape; the fingerprint of the key is the identity.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "KeyPairFiles.h"

namespace securesocket {

struct EvpKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;
using Certificate = std::unique_ptr<X509, X509Free>;

class TlsIdentity {
public:
    // The pair in the two files, made there at a first start and in place of
    // a pair that cannot be used. Throws SocketException as the RSA pair's
    // files do, as do generate and fromPrivateKeyDer: these are where the
    // programs meet the identity.
    static TlsIdentity fromKeyFiles(
        const std::string& publicKeyPath, const std::string& privateKeyPath,
        const keyfiles::Notice& notice = [](const std::string&) {});
    // A pair that lives in memory only.
    static TlsIdentity generate();
    // The identity of a private key given as PKCS #8 DER; throws
    // SocketException for one that is no usable Ed25519 key.
    static TlsIdentity fromPrivateKeyDer(const std::string& der);

    // The public key file's bytes: what the fingerprint is taken over.
    const std::string& publicKeyDer() const { return spki; }
    const std::string& fingerprint() const { return identity; }
    // Owned by the identity; a context that takes them holds references of
    // its own.
    EVP_PKEY* privateKey() const { return key.get(); }
    X509* certificate() const { return self.get(); }

private:
    explicit TlsIdentity(EvpKey key);
    // fromPrivateKeyDer inside the library: its refusal is a Failure.
    static TlsIdentity identityOf(const std::string& der);

    EvpKey key;
    std::string spki;
    std::string identity;
    Certificate self;
};

// The SubjectPublicKeyInfo DER of key's public half.
std::string subjectPublicKeyInfoOf(EVP_PKEY* key);
// The name of key's type as libcrypto gives it ("ED25519", "RSA", "EC").
std::string keyTypeName(EVP_PKEY* key);

}  // namespace securesocket
