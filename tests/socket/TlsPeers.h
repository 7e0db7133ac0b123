// SPDX-License-Identifier: MIT
// TLS ends for the tests, all in memory: this library's handshake machines
// and peers of other shapes (no certificate, an RSA or a P-256 key, TLS 1.2
// only) set up here with libssl directly and their keys made by the openssl
// command line, and a shuttle that carries the bytes between two ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "TlsHandshake.h"

namespace tlstest {

// One end of a handshake in memory, whoever implements it.
class End {
public:
    virtual ~End() = default;
    virtual std::string_view pending() const = 0;
    virtual void sent(std::size_t count) = 0;
    virtual void feed(const std::string& bytes) = 0;
    // Done or refused: nothing more will come of it.
    virtual bool finished() const = 0;
};

// Carries each end's pending bytes to the other until neither has more or
// both are finished; bounded in rounds.
void shuttle(End& a, End& b);

// This library's machine as an End.
class MachineEnd : public End {
public:
    MachineEnd(const securesocket::TlsContext& context, securesocket::TlsPeerCheck check = {});
    std::string_view pending() const override { return machine.pending(); }
    void sent(std::size_t count) override { machine.sent(count); }
    void feed(const std::string& bytes) override { machine.feed(bytes.data(), bytes.size()); }
    bool finished() const override { return machine.need() != securesocket::TlsHandshake::Need::bytes; }
    securesocket::TlsHandshake machine;
};

// What a peer of another shape shows and speaks.
enum class KeyKind { none, ed25519, rsa, p256 };
struct ForeignShape {
    securesocket::TlsRole role;
    KeyKind key;
    int maxVersion;  // TLS1_2_VERSION or TLS1_3_VERSION
    // The TLS 1.3 suites and the groups it offers; libssl's own when null.
    const char* ciphersuites = nullptr;
    const char* groups = nullptr;
};

// A peer set up with libssl's defaults but for its shape: it accepts any
// certificate of its peer and checks nothing.
class ForeignEnd : public End {
public:
    explicit ForeignEnd(const ForeignShape& shape);
    ~ForeignEnd() override;
    std::string_view pending() const override { return pipe->pending(); }
    void sent(std::size_t count) override { pipe->sent(count); }
    void feed(const std::string& bytes) override;
    bool finished() const override { return done || failed; }
    bool done = false;
    bool failed = false;
    // Reads what has arrived as application data after the handshake.
    std::string readData();
    // Writes bytes as application data.
    void writeData(const std::string& bytes);
    // The certificate files the shape's key came in (PEM), if any.
    std::string certificatePath, keyPath;

private:
    void advance();
    SSL_CTX* context = nullptr;
    std::unique_ptr<securesocket::TlsPipe> pipe;
    std::string dir;
};

// A self-signed certificate and its key made by the openssl command line in
// dir: "cert.pem" and "key.pem" there. Empty paths for KeyKind::none.
void makeCertificate(KeyKind key, const std::string& dir);

// The fingerprint the openssl command line gives for the DER public key file
// at path, as dgst | base64 | tr -d = gives it.
std::string opensslFingerprintOfDer(const std::string& path);
// The same for the public key of a PEM key or certificate file.
std::string opensslFingerprintOfPem(const std::string& path, bool certificate);

}  // namespace tlstest
