// The key pair, its two DER key files, the session key, and how an accepted
// connection takes over the listener's material. The files are checked with
// the openssl command line, which reads them independently of the library.
#include "LoopbackPeer.h"
#include "PeerCrypto.h"
#include "Process.h"

#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace sockettest;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : saved(::umask(mask)) {}
    ~UmaskScope() { ::umask(saved); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t saved;
};

// A scratch working directory with bin/ and the server's two key file paths.
struct KeyFiles {
    testsupport::WorkDir dir;
    std::string publicPath = dir.file("bin/public.key");
    std::string privatePath = dir.file("bin/private.key");

    void initKeys(TCPSocket& socket) const { socket.initKeys(publicPath, privatePath); }
    std::set<std::string> binEntries() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.file("bin")))
            names.insert(entry.path().filename().string());
        return names;
    }
};

mode_t modeOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string derOf(const CryptoPP::CryptoMaterial& key) {
    std::string der;
    CryptoPP::StringSink sink(der);
    key.Save(sink);
    return der;
}

CryptoPP::RSAFunction publicKeyIn(const std::string& path) {
    CryptoPP::RSAFunction key;
    CryptoPP::StringSource source(readFile(path), true);
    key.Load(source);
    return key;
}

std::string opensslText(const std::vector<std::string>& args) {
    ToolResult result = openssl(args);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

// The checks every freshly written pair must pass, made by openssl: a 1024-bit
// key with exponent 17 in each file, the private file in canonical PKCS #8,
// and the public file exactly the public half of the private one.
void expectOpensslReadsThePair(const KeyFiles& files) {
    std::string privateText = opensslText({"pkey", "-inform", "DER", "-in", files.privatePath, "-noout", "-text"});
    EXPECT_NE(privateText.find("Private-Key: (1024 bit, 2 primes)"), std::string::npos) << privateText;
    EXPECT_NE(privateText.find("publicExponent: 17 (0x11)"), std::string::npos);
    std::string publicText =
        opensslText({"pkey", "-pubin", "-inform", "DER", "-in", files.publicPath, "-noout", "-text"});
    EXPECT_NE(publicText.find("Public-Key: (1024 bit)"), std::string::npos) << publicText;
    EXPECT_NE(publicText.find("Exponent: 17 (0x11)"), std::string::npos);

    std::string privateDer = readFile(files.privatePath);
    std::string publicDer = readFile(files.publicPath);
    EXPECT_EQ(toHex(opensslText({"pkcs8", "-topk8", "-nocrypt", "-inform", "DER", "-in", files.privatePath,
                                 "-outform", "DER"})),
              toHex(privateDer))
        << "the private key file is not exactly one PKCS #8 PrivateKeyInfo";
    EXPECT_EQ(toHex(opensslText({"pkey", "-inform", "DER", "-in", files.privatePath, "-pubout", "-outform", "DER"})),
              toHex(publicDer))
        << "the public key file does not hold the private key's modulus and exponent";
}

void expectHoldsTheFilesPair(TCPSocket& socket, const KeyFiles& files) {
    CryptoPP::RSAFunction stored = publicKeyIn(files.publicPath);
    EXPECT_EQ(socket.getPublicKey()->GetModulus(), stored.GetModulus());
    EXPECT_EQ(socket.getPublicKey()->GetPublicExponent(), stored.GetPublicExponent());
    EXPECT_EQ(socket.getPrivateKey()->GetModulus(), stored.GetModulus());
}

bool allZero(const std::string& bytes) { return bytes.find_first_not_of('\0') == std::string::npos; }

}  // namespace

TEST(KeyMaterialTest, FirstStartWritesAPairThatOpensslReads) {
    UmaskScope mask(022);
    KeyFiles files;
    TCPSocket socket;
    files.initKeys(socket);

    expectOpensslReadsThePair(files);
    expectHoldsTheFilesPair(socket, files);
    EXPECT_EQ(socket.getPublicKey()->GetModulus().BitCount(), 1024u);
    EXPECT_EQ(socket.getPublicKey()->GetPublicExponent(), CryptoPP::Integer(17));
    EXPECT_EQ(modeOf(files.privatePath), 0600u);
    EXPECT_EQ(modeOf(files.publicPath), 0644u);
    EXPECT_EQ(files.binEntries(), (std::set<std::string>{"private.key", "public.key"})) << "a temporary file was left";
    EXPECT_FALSE(allZero(sessionKeyOf(socket)));
    EXPECT_FALSE(allZero(sessionIVOf(socket)));
    EXPECT_NE(sessionKeyOf(socket), sessionIVOf(socket));
}

TEST(KeyMaterialTest, PublicKeyFileFollowsTheUmaskAndThePrivateOneNever) {
    for (mode_t mask : {mode_t(022), mode_t(027), mode_t(002), mode_t(077)}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        UmaskScope scope(mask);
        KeyFiles files;
        TCPSocket socket;
        files.initKeys(socket);
        EXPECT_EQ(modeOf(files.publicPath), 0666u & ~mask);
        EXPECT_EQ(modeOf(files.privatePath), 0600u);
    }
}

TEST(KeyMaterialTest, SecondStartReusesTheFilesAndDrawsANewSessionKey) {
    KeyFiles files;
    TCPSocket first;
    files.initKeys(first);
    const std::string publicDer = readFile(files.publicPath);
    const std::string privateDer = readFile(files.privatePath);

    TCPSocket second;
    files.initKeys(second);
    EXPECT_EQ(readFile(files.publicPath), publicDer);
    EXPECT_EQ(readFile(files.privatePath), privateDer);
    EXPECT_EQ(second.getPublicKey()->GetModulus(), first.getPublicKey()->GetModulus());
    EXPECT_EQ(second.getPrivateKey()->GetPrivateExponent(), first.getPrivateKey()->GetPrivateExponent());
    EXPECT_NE(sessionKeyOf(second), sessionKeyOf(first));
    EXPECT_NE(sessionIVOf(second), sessionIVOf(first));
}

// A stored pair that cannot be used is replaced: a new pair, both files
// written again, whichever of them was at fault.
TEST(KeyMaterialTest, UnusableStoredPairIsReplacedInBothFiles) {
    struct Case {
        const char* what;
        std::function<void(const KeyFiles&, TCPSocket& original)> damage;
    };
    auto overwrite = [](const std::string& path, const std::string& content) {
        ::unlink(path.c_str());
        writeFile(path, content);
    };
    const std::vector<Case> cases = {
        {"public file missing", [](const KeyFiles& f, TCPSocket&) { ::unlink(f.publicPath.c_str()); }},
        {"private file missing", [](const KeyFiles& f, TCPSocket&) { ::unlink(f.privatePath.c_str()); }},
        {"public file garbage", [&](const KeyFiles& f, TCPSocket&) { overwrite(f.publicPath, "not a key at all"); }},
        {"private file garbage", [&](const KeyFiles& f, TCPSocket&) { overwrite(f.privatePath, "not a key"); }},
        {"public file empty", [&](const KeyFiles& f, TCPSocket&) { overwrite(f.publicPath, ""); }},
        {"private file cut short",
         [&](const KeyFiles& f, TCPSocket&) { overwrite(f.privatePath, readFile(f.privatePath).substr(0, 200)); }},
        {"files swapped",
         [&](const KeyFiles& f, TCPSocket&) {
             std::string publicDer = readFile(f.publicPath);
             overwrite(f.publicPath, readFile(f.privatePath));
             overwrite(f.privatePath, publicDer);
         }},
        {"public key with an even modulus",
         [&](const KeyFiles& f, TCPSocket& original) {
             CryptoPP::RSAFunction even;
             even.Initialize(original.getPublicKey()->GetModulus() + 1, 17);
             overwrite(f.publicPath, derOf(even));
         }},
        {"public key with exponent 1",
         [&](const KeyFiles& f, TCPSocket& original) {
             CryptoPP::RSAFunction weak;
             weak.Initialize(original.getPublicKey()->GetModulus(), 1);
             overwrite(f.publicPath, derOf(weak));
         }},
        {"private key whose exponents do not match",
         [&](const KeyFiles& f, TCPSocket& original) {
             const CryptoPP::InvertibleRSAFunction& k = *original.getPrivateKey();
             CryptoPP::InvertibleRSAFunction broken;
             broken.Initialize(k.GetModulus(), k.GetPublicExponent(), k.GetPrivateExponent() + 2, k.GetPrime1(),
                               k.GetPrime2(), k.GetModPrime1PrivateExponent(), k.GetModPrime2PrivateExponent(),
                               k.GetMultiplicativeInverseOfPrime2ModPrime1());
             CryptoPP::AutoSeededRandomPool rng;
             ASSERT_TRUE(broken.GetModulus().IsOdd());
             ASSERT_FALSE(broken.Validate(rng, 1)) << "the damaged key must fail validation";
             overwrite(f.privatePath, derOf(broken));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeyFiles files;
        TCPSocket original;
        files.initKeys(original);
        const std::string publicBefore = readFile(files.publicPath);
        const std::string privateBefore = readFile(files.privatePath);
        c.damage(files, original);

        TCPSocket restarted;
        EXPECT_NO_THROW(files.initKeys(restarted));
        EXPECT_NE(restarted.getPublicKey()->GetModulus(), original.getPublicKey()->GetModulus())
            << "the unusable pair was kept";
        EXPECT_NE(readFile(files.publicPath), publicBefore);
        EXPECT_NE(readFile(files.privatePath), privateBefore);
        expectOpensslReadsThePair(files);
        expectHoldsTheFilesPair(restarted, files);
        EXPECT_EQ(modeOf(files.privatePath), 0600u);
    }
}

// Replacing goes through a new file that is renamed into place: a second name
// of the old private key file still sees the old bytes, and the old file's
// mode never carries over.
TEST(KeyMaterialTest, ReplacedFilesAreNewFilesAndThePrivateOneIsOwnerOnly) {
    UmaskScope mask(022);
    KeyFiles files;
    writeFile(files.privatePath, "garbage that is world-readable");
    ASSERT_EQ(::chmod(files.privatePath.c_str(), 0644), 0);
    writeFile(files.publicPath, "garbage too");
    const std::string oldName = files.dir.file("bin/private.old");
    ASSERT_EQ(::link(files.privatePath.c_str(), oldName.c_str()), 0);

    TCPSocket socket;
    files.initKeys(socket);
    EXPECT_EQ(modeOf(files.privatePath), 0600u);
    EXPECT_EQ(readFile(oldName), "garbage that is world-readable") << "the private key was written into the old file";
    EXPECT_EQ(modeOf(oldName), 0644u);
    EXPECT_EQ(files.binEntries(), (std::set<std::string>{"private.key", "public.key", "private.old"}));
    expectOpensslReadsThePair(files);
}

// A key file that cannot be written is reported with its path, the private
// key file's first, and no half-written pair is left in place of the old one.
TEST(KeyMaterialTest, UnwritableKeyFileIsReported) {
    KeyFiles files;
    const std::string missingDir = files.dir.file("nobin");
    struct Case {
        const char* what;
        std::string publicPath;
        std::string privatePath;
        std::string reported;
    };
    const std::vector<Case> cases = {
        {"no directory for either", missingDir + "/public.key", missingDir + "/private.key",
         missingDir + "/private.key"},
        {"no directory for the public key", missingDir + "/public.key", files.privatePath,
         missingDir + "/public.key"},
        {"no directory for the private key", files.publicPath, missingDir + "/private.key",
         missingDir + "/private.key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(files.publicPath.c_str());
        ::unlink(files.privatePath.c_str());
        TCPSocket socket;
        EXPECT_EQ(socketErrorOf([&] { socket.initKeys(c.publicPath, c.privatePath); }),
                  "TCP: Could not write key file " + c.reported);
        // The private key is written first, so a failing private key file
        // leaves no public one behind.
        EXPECT_FALSE(exists(files.publicPath));
        if (exists(files.privatePath)) {
            EXPECT_EQ(modeOf(files.privatePath), 0600u);
        }
        for (const std::string& name : files.binEntries()) EXPECT_EQ(name, "private.key") << "left in bin/";
    }
}

namespace {

// Names in bin/ as they came to exist under their final name, in order.
class ArrivalsInDirectory {
public:
    explicit ArrivalsInDirectory(const std::string& dir) : fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (fd < 0 || ::inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
            throw std::runtime_error("inotify");
    }
    ~ArrivalsInDirectory() { ::close(fd); }
    ArrivalsInDirectory(const ArrivalsInDirectory&) = delete;
    ArrivalsInDirectory& operator=(const ArrivalsInDirectory&) = delete;

    std::vector<std::string> names() {
        std::vector<std::string> arrived;
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (char* at = buffer; at < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                if (event->len > 0) arrived.emplace_back(event->name);
                at += sizeof(inotify_event) + event->len;
            }
        }
        return arrived;
    }

private:
    int fd;
};

}  // namespace

TEST(KeyMaterialTest, PrivateKeyFileIsInPlaceBeforeThePublicOne) {
    KeyFiles files;
    ArrivalsInDirectory arrivals(files.dir.file("bin"));
    TCPSocket socket;
    files.initKeys(socket);
    std::vector<std::string> names = arrivals.names();
    auto privateAt = std::find(names.begin(), names.end(), "private.key");
    auto publicAt = std::find(names.begin(), names.end(), "public.key");
    ASSERT_NE(privateAt, names.end());
    ASSERT_NE(publicAt, names.end());
    EXPECT_LT(privateAt - names.begin(), publicAt - names.begin());
}

TEST(KeyMaterialTest, SaveAndLoadRoundTripThroughDer) {
    UmaskScope mask(022);
    KeyFiles files;
    TCPSocket socket;
    socket.generateKeyPair();
    writeFile(files.privatePath, "old");
    ASSERT_EQ(::chmod(files.privatePath.c_str(), 0644), 0);

    TCPSocket::saveKey(files.privatePath, socket.getPrivateKey());
    TCPSocket::saveKey(files.publicPath, socket.getPublicKey());
    EXPECT_EQ(modeOf(files.privatePath), 0600u);
    EXPECT_EQ(modeOf(files.publicPath), 0644u);
    expectOpensslReadsThePair(files);

    CryptoPP::RSAFunction loadedPublic;
    CryptoPP::InvertibleRSAFunction loadedPrivate;
    TCPSocket::loadKey(files.publicPath, &loadedPublic);
    TCPSocket::loadKey(files.privatePath, &loadedPrivate);
    EXPECT_EQ(loadedPublic.GetModulus(), socket.getPublicKey()->GetModulus());
    EXPECT_EQ(loadedPrivate.GetPrivateExponent(), socket.getPrivateKey()->GetPrivateExponent());
    EXPECT_EQ(loadedPrivate.GetPrime1(), socket.getPrivateKey()->GetPrime1());
}

TEST(KeyMaterialTest, GeneratedPairIsA1024BitKeyWithExponent17) {
    TCPSocket socket;
    socket.generateKeyPair();
    const CryptoPP::InvertibleRSAFunction& privateKey = *socket.getPrivateKey();
    const CryptoPP::RSAFunction& publicKey = *socket.getPublicKey();
    EXPECT_EQ(privateKey.GetModulus().BitCount(), 1024u);
    EXPECT_EQ(privateKey.GetPublicExponent(), CryptoPP::Integer(17));
    EXPECT_EQ(publicKey.GetModulus(), privateKey.GetModulus());
    EXPECT_EQ(publicKey.GetPublicExponent(), CryptoPP::Integer(17));
    CryptoPP::AutoSeededRandomPool rng;
    EXPECT_TRUE(privateKey.Validate(rng, 2));

    CryptoPP::Integer firstModulus = privateKey.GetModulus();
    socket.generateKeyPair();
    EXPECT_NE(socket.getPrivateKey()->GetModulus(), firstModulus);
}

TEST(KeyMaterialTest, SessionKeyIsDrawnAfreshEachTime) {
    TCPSocket socket;
    socket.generateSessionKey();
    const std::string key = sessionKeyOf(socket), iv = sessionIVOf(socket);
    EXPECT_FALSE(allZero(key));
    EXPECT_NE(key, iv);
    socket.generateSessionKey();
    EXPECT_NE(sessionKeyOf(socket), key);
    EXPECT_NE(sessionIVOf(socket), iv);
}

TEST(KeyMaterialTest, AdoptKeysCopiesThePairAndTheSessionKey) {
    TCPSocket listener;
    listener.generateKeyPair();
    listener.generateSessionKey();
    TCPSocket connection;
    connection.adoptKeys(listener.getPublicKey(), listener.getPrivateKey(), listener.getSessionKey(),
                         listener.getSessionIV());

    EXPECT_EQ(connection.getPublicKey()->GetModulus(), listener.getPublicKey()->GetModulus());
    EXPECT_EQ(connection.getPrivateKey()->GetPrivateExponent(), listener.getPrivateKey()->GetPrivateExponent());
    EXPECT_EQ(sessionKeyOf(connection), sessionKeyOf(listener));
    EXPECT_EQ(sessionIVOf(connection), sessionIVOf(listener));
    EXPECT_NE(connection.getPublicKey(), listener.getPublicKey());
    EXPECT_NE(connection.getSessionKey(), listener.getSessionKey());

    // Copies, not references: changing the listener afterwards leaves the
    // connection as it was.
    const CryptoPP::Integer adoptedModulus = connection.getPublicKey()->GetModulus();
    const std::string adoptedKey = sessionKeyOf(connection), adoptedIV = sessionIVOf(connection);
    listener.generateKeyPair();
    listener.generateSessionKey();
    EXPECT_EQ(connection.getPublicKey()->GetModulus(), adoptedModulus);
    EXPECT_EQ(connection.getPrivateKey()->GetModulus(), adoptedModulus);
    EXPECT_EQ(sessionKeyOf(connection), adoptedKey);
    EXPECT_EQ(sessionIVOf(connection), adoptedIV);
}

TEST(KeyMaterialTest, AdoptKeysPutsTheKeyAndTheIVInTheirOwnPlaces) {
    const std::string key = fromHex("000102030405060708090a0b0c0d0e0f");
    const std::string iv = fromHex("f0e0d0c0b0a090807060504030201000");
    TCPSocket connection;
    adoptPair(connection, serverKeys(), key, iv);
    EXPECT_EQ(sessionKeyOf(connection), key);
    EXPECT_EQ(sessionIVOf(connection), iv);
}
