// SPDX-License-Identifier: MIT
#include "TlsIdentity.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <array>

#include "Failure.h"
#include "Internal.h"
#include "KeyPairCheck.h"
#include "TCPSocket.h"

namespace securesocket {

namespace {

struct Pkcs8Free {
    void operator()(PKCS8_PRIV_KEY_INFO* info) const { PKCS8_PRIV_KEY_INFO_free(info); }
};

// Chains are not checked, so the dates only have to make a well-formed
// certificate that an ordinary tool does not call expired.
constexpr long kValiditySeconds = 10L * 365 * 24 * 60 * 60;

// The DER of object as encode writes it.
template <typename T>
std::string derOf(const T* object, int (*encode)(const T*, unsigned char**)) {
    // The first call has no output buffer and only returns the length. A null object counts as -1,
    // so it fails in the same way as an encoder error.
    const int size = object != nullptr ? encode(object, nullptr) : -1;
    if (size <= 0) throw Failure("TCP: Could not encode a TLS key.");
    std::string der(static_cast<std::size_t>(size), '\0');
    // The encoder moves the pointer it is given past what it wrote, so it gets this copy and not
    // the string's own start.
    auto* at = reinterpret_cast<unsigned char*>(der.data());
    encode(object, &at);
    return der;
}

// A failed conversion leaves info null, which derOf turns into a Failure.
std::string pkcs8Of(EVP_PKEY* key) {
    const std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(EVP_PKEY2PKCS8(key));
    return derOf<PKCS8_PRIV_KEY_INFO>(info.get(), i2d_PKCS8_PRIV_KEY_INFO);
}

// The key der holds as decode reads it, when der is that and nothing more.
EvpKey keyIn(const std::string& der, EVP_PKEY* (*decode)(EVP_PKEY**, const unsigned char**, long)) {
    const auto* at = reinterpret_cast<const unsigned char*>(der.data());
    const auto* end = at + der.size();
    // The decoder moves at past the bytes it used, which is how trailing bytes show. A 48-byte key
    // followed by one newline leaves at on 48 while end is on 49, and the key is dropped below.
    EvpKey key(decode(nullptr, &at, static_cast<long>(der.size())));
    // A failed decode is reported only by the null key. Its queued errors go, so that a later
    // tlsFailure on this thread does not name them.
    ERR_clear_error();
    if (at != end) key.reset();
    return key;
}

// PKCS #8, the form of the private key file.
EvpKey privateKeyIn(const std::string& der) { return keyIn(der, d2i_AutoPrivateKey); }
EvpKey publicKeyIn(const std::string& der) { return keyIn(der, d2i_PUBKEY); }

// The key must not be null; callers test that first.
bool isEd25519(EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519; }

EvpKey newEd25519Key() {
    EvpKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) throw Failure("TCP: Could not generate the TLS key pair.");
    return key;
}

// The Ed25519 pair's rules for its files; the rest is every pair's.
class Ed25519Pair : public keyfiles::KeyPairKind {
public:
    // An empty result means the key is accepted, any other text says what is wrong with it.
    std::string privateKeyProblem(const std::string& path, const std::string& der) override {
        const EvpKey key = privateKeyIn(der);
        if (!key) return path + " is not a private key";
        if (!isEd25519(key.get())) return "the private key is " + keyTypeName(key.get()) + ", not Ed25519";
        return "";
    }
    // A public key of another type passes here; it fails in pairProblem, where the bytes are
    // compared with those derived from the private key.
    bool readsAsPublicKey(const std::string& der) override { return publicKeyIn(der) != nullptr; }
    // The file must hold exactly the key's own SubjectPublicKeyInfo, since
    // the identity others check is the digest of the file's bytes.
    std::string pairProblem(const std::string& publicDer, const std::string& privateDer) override {
        if (publicDer != publicKeyOf(privateDer)) return "the public key is not the private key's own";
        return "";
    }
    // A privateDer that does not decode gives a null key, and derOf then throws a Failure.
    std::string publicKeyOf(const std::string& privateDer) override {
        return subjectPublicKeyInfoOf(privateKeyIn(privateDer).get());
    }
    // Both halves are encoded from one key, the private one first.
    keyfiles::PairDer generate() override {
        const EvpKey key = newEd25519Key();
        return {pkcs8Of(key.get()), subjectPublicKeyInfoOf(key.get())};
    }
};

void setRandomSerial(X509* certificate) {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw Failure("TCP: Could not make the TLS certificate.");
    // DER integers are signed, so a set top bit would make the number negative. With both masks
    // the first byte lies between 0x40 and 0x7f: 0xff becomes 0x7f and 0x00 becomes 0x40, which
    // leaves 126 random bits.
    bytes[0] &= 0x7f;  // a serial number is positive
    bytes[0] |= 0x40;  // and keeps all sixteen bytes
    BIGNUM* number = BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
    // The number is written into the serial the certificate already owns, so only the BIGNUM is
    // left to free.
    const bool set = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
    BN_free(number);
    if (!set) throw Failure("TCP: Could not make the TLS certificate.");
}

// The value is in the syntax of OpenSSL's configuration files. The certificate is given as both
// issuer and subject, since it signs itself; "hash" reads the public key from it, so the key must
// be set before that extension is added.
bool addExtension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    // The certificate takes a copy, appended at the end for -1, so the extension is freed here
    // whether or not it was added.
    const bool added = extension != nullptr && X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// Self-signed, named after its own fingerprint, for the end's own use only.
Certificate selfSignedCertificate(EVP_PKEY* key, const std::string& fingerprint) {
    Certificate certificate(X509_new());
    if (!certificate) throw Failure("TCP: Could not make the TLS certificate.");
    X509* c = certificate.get();
    setRandomSerial(c);
    // This points into the certificate, which keeps ownership; an entry added to it changes the
    // subject directly.
    X509_NAME* name = X509_get_subject_name(c);
    // The order matters: the issuer is a copy of the name, so the CN has to be in it already, and
    // the signature comes last because it covers all the other fields. The first step that fails
    // skips the rest. OpenSSL limits a CN to 64 characters, so a longer fingerprint would fail
    // here.
    bool made = X509_set_version(c, X509_VERSION_3) == 1 &&
                X509_gmtime_adj(X509_getm_notBefore(c), 0) != nullptr &&
                X509_gmtime_adj(X509_getm_notAfter(c), kValiditySeconds) != nullptr &&
                X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                           reinterpret_cast<const unsigned char*>(fingerprint.c_str()), -1,
                                           -1, 0) == 1 &&
                X509_set_issuer_name(c, name) == 1 && X509_set_pubkey(c, key) == 1 &&
                addExtension(c, NID_basic_constraints, "critical,CA:FALSE") &&
                addExtension(c, NID_key_usage, "critical,digitalSignature") &&
                addExtension(c, NID_subject_key_identifier, "hash");
    // Ed25519 signs the message itself: no separate digest.
    made = made && X509_sign(c, key, nullptr) > 0;
    ERR_clear_error();
    if (!made) throw Failure("TCP: Could not make the TLS certificate.");
    return certificate;
}

}  // namespace

// The handshake computes the peer's fingerprint from this same encoding, so both ends get the same
// value for one key. A null key throws a Failure.
std::string subjectPublicKeyInfoOf(EVP_PKEY* key) { return derOf<EVP_PKEY>(key, i2d_PUBKEY); }

// A null key gives "unknown", so that a refusal can be worded even when the peer's key could not
// be read.
std::string keyTypeName(EVP_PKEY* key) {
    const char* name = key ? EVP_PKEY_get0_type_name(key) : nullptr;
    return name ? name : "unknown";
}

// Each member is built from the ones before it, so the class must declare them in this order. The
// pair is moved from at once; what follows uses key.
TlsIdentity::TlsIdentity(EvpKey pair)
    : key(std::move(pair)),
      spki(subjectPublicKeyInfoOf(key.get())),
      identity(fingerprintOfSpkiDer(spki)),
      self(selfSignedCertificate(key.get(), identity)) {}

// Only the private key of the loaded pair is used: the public key and the certificate are derived
// from it again. Each load therefore makes a certificate with a new serial, while the fingerprint
// stays the same for the same key.
TlsIdentity TlsIdentity::fromKeyFiles(const std::string& publicKeyPath, const std::string& privateKeyPath,
                                      const keyfiles::Notice& notice) {
    return atBoundary([&] {
        Ed25519Pair kind;
        return identityOf(keyfiles::loadOrCreatePair(publicKeyPath, privateKeyPath, kind, notice).privateKey);
    });
}

// Applies the same Ed25519Pair rules as fromKeyFiles, but builds no identity from the files.
void checkTlsIdentityFiles(const std::string& publicKeyPath, const std::string& privateKeyPath,
                           const KeyPairReport& report) {
    atBoundary([&] {
        Ed25519Pair kind;
        keyfiles::checkPair(publicKeyPath, privateKeyPath, kind, report);
    });
}

TlsIdentity TlsIdentity::generate() {
    return atBoundary([] { return TlsIdentity(newEd25519Key()); });
}

TlsIdentity TlsIdentity::fromPrivateKeyDer(const std::string& der) {
    return atBoundary([&] { return identityOf(der); });
}

// The decoder also takes other key types, such as RSA, so the type is checked separately, after
// the null test that isEd25519 relies on.
TlsIdentity TlsIdentity::identityOf(const std::string& der) {
    EvpKey key = privateKeyIn(der);
    if (!key || !isEd25519(key.get())) throw Failure("TCP: Not an Ed25519 private key.");
    return TlsIdentity(std::move(key));
}

}  // namespace securesocket
