// SPDX-License-Identifier: MIT
#include "Harness.h"

#include <cryptopp/filters.h>
#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <typeinfo>

#include "Failure.h"

// The DER key files under keys/, compiled in so that the targets need no
// files at run time.
extern const unsigned char kFixedPublicKeyDer[];
// The arrays above are declared without a bound, so sizeof cannot measure them here; each length
// has to come from its own constant.
extern const std::size_t kFixedPublicKeyDerSize;
extern const unsigned char kFixedPrivateKeyDer[];
extern const std::size_t kFixedPrivateKeyDerSize;

namespace fuzzing {

// Blanks and zero bytes on purpose: the key and IV travel by position.
const unsigned char kPeerKey[TCPSocket::kSessionKeySize] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const unsigned char kPeerIV[TCPSocket::kSessionKeySize] = {0x20, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                                           0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e};

namespace {

// Pumps the whole buffer through a Crypto++ source and lets the key parse itself from it. Bytes
// that do not decode throw out of this function.
template <class Key>
Key decodeKey(const unsigned char* der, std::size_t size) {
    Key key;
    CryptoPP::ArraySource source(der, size, true);
    key.Load(source);
    return key;
}

class ScratchDirectory {
public:
    ScratchDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "securesocket-fuzz-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so after this call pattern holds the
        // name of the directory that was created.
        if (::mkdtemp(pattern.data()) == nullptr) fail("harness: cannot create a scratch directory");
        path = pattern;
    }
    ~ScratchDirectory() {
        // The error_code overload reports a failed removal without throwing; an exception leaving
        // a destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

}  // namespace

std::uint8_t Input::takeByte() {
    if (position >= bytes.size()) return 0;
    return static_cast<std::uint8_t>(bytes[position++]);
}

// substr clamps n to what is left, and position advances by what was really taken, so it never
// passes the end and substr cannot throw. With 5 bytes and position 3, take(10) returns 2 bytes
// and leaves position at 5.
std::string Input::take(std::size_t n) {
    std::string taken = bytes.substr(position, n);
    position += taken.size();
    return taken;
}

std::string Input::rest() { return take(bytes.size() - position); }

void fail(const std::string& what) {
    const std::string line = "FUZZ FAILURE: " + what + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::abort();
}

// Returns false and leaves message untouched when body completes. The last two handlers need no
// return value because fail aborts.
bool throwsSocketException(const std::function<void()>& body, std::string* message) {
    try {
        // The parts a target drives directly fail with the library's
        // Failure, which its boundary makes the SocketException users see.
        securesocket::atBoundary(body);
        return false;
    } catch (const SocketException& e) {
        if (message != nullptr) *message = e.getMessage();
        return true;
    } catch (const std::exception& e) {
        fail(std::string("an exception other than SocketException left the library: ") + typeid(e).name() +
             ": " + e.what());
    } catch (...) {
        fail("an exception other than SocketException left the library (not a std::exception)");
    }
}

const CryptoPP::RSAFunction& fixedPublicKey() {
    static const auto key = decodeKey<CryptoPP::RSAFunction>(kFixedPublicKeyDer, kFixedPublicKeyDerSize);
    return key;
}

const CryptoPP::InvertibleRSAFunction& fixedPrivateKey() {
    static const auto key =
        decodeKey<CryptoPP::InvertibleRSAFunction>(kFixedPrivateKeyDer, kFixedPrivateKeyDerSize);
    return key;
}

TCPSocket& peer() {
    static TCPSocket endpoint;
    // The static's initialiser runs the lambda on the first call only, so every later call gets
    // the same endpoint with its keys already in place.
    static const bool keyed = [] {
        endpoint.adoptKeys(&fixedPublicKey(), &fixedPrivateKey(), kPeerKey, kPeerIV);
        return true;
    }();
    (void)keyed;
    return endpoint;
}

std::string wrapForFixedKey(const std::string& plaintext) {
    static CryptoPP::AutoSeededRandomPool rng;
    using Encryptor = CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1, CryptoPP::P1363_MGF1>>::Encryptor;
    Encryptor encryptor(fixedPublicKey());
    std::string block;
    // The true argument pumps everything inside the constructor, so block is complete after this
    // statement. The source owns the filter and the filter its sink, hence no delete. OAEP with
    // SHA-1 takes at most the modulus size less 42 bytes: 214 for a 2048-bit key. Longer plaintext
    // throws.
    CryptoPP::StringSource(plaintext, true,
                           new CryptoPP::PK_EncryptorFilter(rng, encryptor, new CryptoPP::StringSink(block)));
    return block;
}

const std::string& scratchDirectory() {
    static const ScratchDirectory directory;
    return directory.path;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the one check below covers a failed open, write or flush.
    file.close();
    if (!file) fail("harness: cannot write " + path);
}

}  // namespace fuzzing
