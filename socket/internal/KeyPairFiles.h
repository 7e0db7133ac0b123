// SPDX-License-Identifier: MIT
// A long-term key pair kept in two DER files, loaded or made under one set
// of rules whatever the kind of key: the private key is 0600 from its
// creation on, both files are written through staged files, the pair is
// locked while it is looked at and replaced, a pair that cannot be used is
// set aside as "*.unusable-<time>" and never deleted, and a lone private key
// that is usable gets its public key back. What makes a pair usable is the
// kind's to say (KeyPairKind); the files' rules are the same for every kind.
#pragma once

#include <functional>
#include <string>

#include "KeyPairCheck.h"

namespace securesocket::keyfiles {

using Notice = std::function<void(const std::string& line)>;

struct PairDer {
    std::string privateKey;
    std::string publicKey;
};

// What one kind of key pair (RSA for the library's own protocol, Ed25519
// for TLS) says about its files'
// bytes. Each answer that is a problem is a short reason in words, empty
// when there is none.
class KeyPairKind {
public:
    virtual ~KeyPairKind() = default;
    // Why der, the bytes of the private key file at path, is not a private
    // key of this kind that can be used.
    virtual std::string privateKeyProblem(const std::string& path, const std::string& der) = 0;
    // Whether der reads as a public key at all; "<path> is not a public key"
    // otherwise.
    virtual bool readsAsPublicKey(const std::string& der) = 0;
    // Why publicDer, which reads as a public key, is not the public half of
    // privateDer, a usable private key.
    virtual std::string pairProblem(const std::string& publicDer, const std::string& privateDer) = 0;
    // The public key file's bytes for privateDer, a usable private key.
    virtual std::string publicKeyOf(const std::string& privateDer) = 0;
    // A new pair, both files' bytes.
    virtual PairDer generate() = 0;
};

// The pair in the two files, or a new one written there in place of a pair
// that is missing or cannot be used, each step told through notice in the
// library's lines. Throws a Failure when a file is there but cannot be
// read (it is never taken for a missing one), when a file cannot be written
// or set aside, when another program holds the pair's lock for too long, and
// when a key file is open to others and cannot be tightened.
PairDer loadOrCreatePair(const std::string& publicKeyPath, const std::string& privateKeyPath,
                         KeyPairKind& kind, const Notice& notice);

// What loadOrCreatePair would make of the pair, found by reading the files
// and nothing else, told through report as checkKeyPairFiles tells it, and
// thrown as checkKeyPairFiles throws it.
void checkPair(const std::string& publicKeyPath, const std::string& privateKeyPath, KeyPairKind& kind,
               const KeyPairReport& report);

}  // namespace securesocket::keyfiles
