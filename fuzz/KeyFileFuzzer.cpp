// SPDX-License-Identifier: MIT
// loadKey on hostile key files: the whole input is the file's DER, loaded once
// as a public key and once as a private key, each then validated at level 1
// as initKeys does. Failures may leave loadKey only as SocketException.
//
// A key that loads and passes validation must survive saveKey and loadKey
// unchanged, and a private key file must come out readable by its owner alone.
#include <cryptopp/osrng.h>
#include <sys/stat.h>

#include "Harness.h"
#include "Internal.h"

namespace {

using fuzzing::require;

bool sameKey(const CryptoPP::RSAFunction& a, const CryptoPP::RSAFunction& b) {
    return a.GetModulus() == b.GetModulus() && a.GetPublicExponent() == b.GetPublicExponent();
}

bool sameKey(const CryptoPP::InvertibleRSAFunction& a, const CryptoPP::InvertibleRSAFunction& b) {
    return securesocket::samePrivateKey(a, b);
}

template <class Key>
void checkRoundTrip(const Key& loaded, bool isPrivate) {
    const std::string saved = fuzzing::scratchDirectory() + "/saved.key";
    std::string error;
    require(!fuzzing::throwsSocketException([&] { TCPSocket::saveKey(saved, &loaded); }, &error),
            "a valid key could not be saved: " + error);
    if (isPrivate) {
        struct stat status {};
        require(::stat(saved.c_str(), &status) == 0 && (status.st_mode & 0777) == 0600,
                "a private key file was not written with mode 0600");
    }
    Key reloaded;
    require(!fuzzing::throwsSocketException([&] { TCPSocket::loadKey(saved, &reloaded); }, &error),
            "a saved key could not be loaded again: " + error);
    require(sameKey(loaded, reloaded), "a key changed on its way through saveKey and loadKey");
}

template <class Key>
void loadAndValidate(const std::string& path, bool isPrivate) {
    static CryptoPP::AutoSeededRandomPool rng;
    Key key;
    if (fuzzing::throwsSocketException([&] { TCPSocket::loadKey(path, &key); })) return;
    bool valid = false;
    try {
        valid = key.Validate(rng, 1);
    } catch (const CryptoPP::Exception&) {
        // initKeys treats a key that cannot even be validated as unusable.
        return;
    }
    if (valid) checkRoundTrip(key, isPrivate);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = fuzzing::scratchDirectory() + "/input.key";
    fuzzing::writeFile(path, std::string(reinterpret_cast<const char*>(data), size));
    loadAndValidate<CryptoPP::RSAFunction>(path, false);
    loadAndValidate<CryptoPP::InvertibleRSAFunction>(path, true);
    return 0;
}
