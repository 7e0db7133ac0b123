// The long-term RSA key pair, its two DER key files, and the session key.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <cryptopp/files.h>
#include <cryptopp/queue.h>

#include "TCPSocket.h"

namespace {

constexpr unsigned int kModulusBits = 1024;
constexpr long kPublicExponent = 17;

bool canOpenForReading(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::string directoryOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void syncDirectory(const std::string& directory) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// A key file is replaced so that no reader, and no crash, ever sees it
// half-written: the bytes go to a temporary file in the same directory, which
// is flushed and only then renamed over the old file. A private key's
// temporary file is 0600 from its creation on, so the key is never readable by
// anyone else, not even for a moment.
class StagedKeyFile {
public:
    StagedKeyFile(const std::string& path, const std::string& bytes, bool ownerOnly)
        : path(path), temporary(path + ".tmp") {
        ::unlink(temporary.c_str());  // a leftover of an interrupted start, possibly of another mode
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly ? 0600 : 0666);
        if (fd < 0) throw failure();
        staged = true;
        bool written = (!ownerOnly || ::fchmod(fd, 0600) == 0) && writeAll(fd, bytes) && ::fsync(fd) == 0;
        if (::close(fd) != 0 || !written) throw failure();
    }
    ~StagedKeyFile() {
        if (staged) ::unlink(temporary.c_str());
    }
    StagedKeyFile(const StagedKeyFile&) = delete;
    StagedKeyFile& operator=(const StagedKeyFile&) = delete;

    // Renames the file into place; syncDirectory makes the rename durable.
    void commit() {
        if (::rename(temporary.c_str(), path.c_str()) != 0) throw failure();
        staged = false;
    }

private:
    SocketException failure() const { return SocketException("TCP: Could not write key file " + path); }

    std::string path;
    std::string temporary;
    bool staged = false;
};

std::string encodeKey(const CryptoPP::CryptoMaterial& key) {
    CryptoPP::ByteQueue queue;
    key.Save(queue);
    std::string der(static_cast<std::size_t>(queue.MaxRetrievable()), '\0');
    queue.Get(reinterpret_cast<CryptoPP::byte*>(der.data()), der.size());
    return der;
}

bool isPrivateKey(const CryptoPP::CryptoMaterial& key) {
    return dynamic_cast<const CryptoPP::PrivateKey*>(&key) != nullptr;
}

}  // namespace

void TCPSocket::initKeys(const std::string& publicKeyPath, const std::string& privateKeyPath) {
    bool usable = false;
    if (canOpenForReading(publicKeyPath) && canOpenForReading(privateKeyPath)) {
        try {
            loadKey(publicKeyPath, &publicKey);
            loadKey(privateKeyPath, &privateKey);
            usable = publicKey.Validate(rng, 1) && privateKey.Validate(rng, 1);
        } catch (...) {
            // An undecodable or unreadable file is an unusable pair, as is one that
            // fails validation: a new pair replaces it.
            usable = false;
        }
    }
    if (!usable) {
        generateKeyPair();
        // Both files are complete on disk before either is renamed into place.
        // The old public key goes first: a start interrupted between the two
        // renames then leaves a lone key file, which the next start replaces,
        // never a new private key beside an old public key, which would pass
        // validation and fail every key exchange.
        StagedKeyFile privateFile(privateKeyPath, encodeKey(privateKey), true);
        StagedKeyFile publicFile(publicKeyPath, encodeKey(publicKey), false);
        ::unlink(publicKeyPath.c_str());
        privateFile.commit();
        publicFile.commit();
        syncDirectory(directoryOf(privateKeyPath));
        syncDirectory(directoryOf(publicKeyPath));
    }
    generateSessionKey();
}

void TCPSocket::generateKeyPair() {
    privateKey.Initialize(rng, kModulusBits, CryptoPP::Integer(kPublicExponent));
    publicKey.Initialize(privateKey.GetModulus(), privateKey.GetPublicExponent());
}

void TCPSocket::generateSessionKey() {
    rng.GenerateBlock(sendKey, sizeof sendKey);
    rng.GenerateBlock(sendIV, sizeof sendIV);
}

void TCPSocket::loadKey(const std::string& path, CryptoPP::CryptoMaterial* key) {
    try {
        CryptoPP::ByteQueue queue;
        CryptoPP::FileSource file(path.c_str(), true);
        file.TransferTo(queue);
        queue.MessageEnd();
        key->Load(queue);
    } catch (const CryptoPP::Exception&) {
        throw SocketException("TCP: Could not read key file " + path);
    }
}

void TCPSocket::saveKey(const std::string& path, const CryptoPP::CryptoMaterial* key) {
    StagedKeyFile(path, encodeKey(*key), isPrivateKey(*key)).commit();
    syncDirectory(directoryOf(path));
}

void TCPSocket::adoptKeys(const CryptoPP::RSAFunction* publicKeyToCopy,
                          const CryptoPP::InvertibleRSAFunction* privateKeyToCopy,
                          const unsigned char* sessionKey, const unsigned char* sessionIV) {
    publicKey = *publicKeyToCopy;
    privateKey = *privateKeyToCopy;
    std::memcpy(sendIV, sessionIV, sizeof sendIV);
    std::memcpy(sendKey, sessionKey, sizeof sendKey);
}

CryptoPP::InvertibleRSAFunction* TCPSocket::getPrivateKey() { return &privateKey; }
CryptoPP::RSAFunction* TCPSocket::getPublicKey() { return &publicKey; }
unsigned char* TCPSocket::getSessionKey() { return sendKey; }
unsigned char* TCPSocket::getSessionIV() { return sendIV; }
