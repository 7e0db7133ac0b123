// SPDX-License-Identifier: MIT
// The key pair, its two DER key files, the session key, and how an accepted
// connection takes over the listener's material. The files are checked with
// the openssl command line, which reads them independently of the library.
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LogLines.h"
#include "LoopbackPeer.h"
#include "PeerCrypto.h"
#include "Process.h"
#include "TlsIdentity.h"
#include "WireFormat.h"

using namespace sockettest;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Exercises how a TCPSocket makes, stores, reloads, repairs and hands over its RSA pair and
// session key. A typical test lets one socket lay down a pair in a KeyFiles scratch directory,
// spoils the files or their modes, then starts another socket on the same paths and compares keys,
// file bytes, names in bin/ and lines told. The helpers look at the files through stat, Crypto++
// and openssl and not through the socket, so a mistake shared by saving and loading still shows.
// Where a mode depends on the umask, a UmaskScope must be alive before the files are written.
class UmaskScope {
public:
    // umask() sets the new mask and returns the one before, so a single call both applies and
    // remembers. The mask belongs to the whole process, not to a thread.
    explicit UmaskScope(mode_t mask) : saved(::umask(mask)) {}
    ~UmaskScope() { ::umask(saved); }
    // A copy would put the saved mask back a second time, possibly in the middle of another scope.
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t saved;
};

// A scratch working directory with bin/ and the server's two key file paths.
struct KeyFiles {
    // Must stay the first member: the two paths below are initialised from dir, and members are
    // initialised in the order they are declared.
    testsupport::WorkDir dir;
    std::string publicPath = dir.file("bin/public.key");
    std::string privatePath = dir.file("bin/private.key");

    void initKeys(TCPSocket& socket) const { socket.initKeys(publicPath, privatePath); }
    // initKeys, returning the lines it told.
    std::vector<std::string> initKeysTelling(TCPSocket& socket) const {
        std::vector<std::string> notices;
        socket.initKeys(publicPath, privatePath, [&](const std::string& line) { notices.push_back(line); });
        return notices;
    }
    // Collected in a set, so a comparison does not depend on the order in which the directory
    // lists its entries. Subdirectories and links are listed by name like files.
    std::set<std::string> binEntries() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.file("bin")))
            names.insert(entry.path().filename().string());
        return names;
    }
    // The files set aside as unusable, by name, with their bytes.
    std::map<std::string, std::string> setAside() const {
        // Keyed by name, so walking the map gives the names in sorted order, which the expected
        // notice in the replacement test relies on.
        std::map<std::string, std::string> files;
        for (const std::string& name : binEntries())
            if (name.find(".unusable-") != std::string::npos) files[name] = readFile(dir.file("bin/" + name));
        return files;
    }
};

// What bin/ holds after a start that went well. The lock file stays behind on purpose of the
// comparison: any further name, such as a temporary file, makes the sets differ.
const std::set<std::string> kPairAndLock = {"private.key", "private.key.lock", "public.key"};

// Follows links, so for a linked key file this is the mode of the target. A failed stat gives 0, a
// mode no test expects, so a missing file fails the comparison.
mode_t modeOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    // Keeps the permission bits together with setuid, setgid and sticky, and drops the file type
    // bits, so the result compares directly with values like 0600.
    return info.st_mode & 07777;
}

// access() follows links, so a link whose target is gone counts as not existing.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Encodes a key in memory, for tests that want to plant a key's bytes without going through
// TCPSocket::saveKey and its handling of files and modes.
std::string derOf(const CryptoPP::CryptoMaterial& key) {
    std::string der;
    CryptoPP::StringSink sink(der);
    key.Save(sink);
    return der;
}

CryptoPP::RSAFunction publicKeyIn(const std::string& path) {
    CryptoPP::RSAFunction key;
    // The true pumps the whole file into the source at once, so Load finds all the bytes waiting.
    // Bytes that do not decode make Load throw, which ends the calling test as a failure.
    CryptoPP::StringSource source(readFile(path), true);
    key.Load(source);
    return key;
}

std::string opensslText(const std::vector<std::string>& args) {
    ToolResult result = openssl(args);
    // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. After a
    // failed run the output is still returned, and the caller's own comparisons fail as well.
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

// The checks every freshly written pair must pass, made by openssl: a 1024-bit
// key with exponent 17 in each file, the private file in canonical PKCS #8,
// and the public file exactly the public half of the private one.
void expectOpensslReadsThePair(const KeyFiles& files) {
    std::string privateText =
        opensslText({"pkey", "-inform", "DER", "-in", files.privatePath, "-noout", "-text"});
    // The match is on the text openssl prints, including its punctuation, so another wording in
    // the tool would fail here even with a good key.
    EXPECT_NE(privateText.find("Private-Key: (1024 bit, 2 primes)"), std::string::npos) << privateText;
    EXPECT_NE(privateText.find("publicExponent: 17 (0x11)"), std::string::npos);
    std::string publicText =
        opensslText({"pkey", "-pubin", "-inform", "DER", "-in", files.publicPath, "-noout", "-text"});
    EXPECT_NE(publicText.find("Public-Key: (1024 bit)"), std::string::npos) << publicText;
    EXPECT_NE(publicText.find("Exponent: 17 (0x11)"), std::string::npos);

    std::string privateDer = readFile(files.privatePath);
    std::string publicDer = readFile(files.publicPath);
    // openssl parses the file and encodes it again. Equal bytes mean there was nothing after the
    // key and no unusual encoding that a reader would merely tolerate. Hex keeps a mismatch
    // readable.
    EXPECT_EQ(toHex(opensslText({"pkcs8", "-topk8", "-nocrypt", "-inform", "DER", "-in", files.privatePath,
                                 "-outform", "DER"})),
              toHex(privateDer))
        << "the private key file is not exactly one PKCS #8 PrivateKeyInfo";
    // Here openssl derives the public key from the private file by itself, so the two files are
    // tied together without trusting either one's claim.
    EXPECT_EQ(toHex(opensslText(
                  {"pkey", "-inform", "DER", "-in", files.privatePath, "-pubout", "-outform", "DER"})),
              toHex(publicDer))
        << "the public key file does not hold the private key's modulus and exponent";
}

// Compares the keys in memory with the public file only. The private file is covered when
// expectOpensslReadsThePair is called too, since that one ties the private file to the public one.
void expectHoldsTheFilesPair(TCPSocket& socket, const KeyFiles& files) {
    CryptoPP::RSAFunction stored = publicKeyIn(files.publicPath);
    EXPECT_EQ(socket.getPublicKey()->GetModulus(), stored.GetModulus());
    EXPECT_EQ(socket.getPublicKey()->GetPublicExponent(), stored.GetPublicExponent());
    EXPECT_EQ(socket.getPrivateKey()->GetModulus(), stored.GetModulus());
}

// An empty string also counts as all zero, so EXPECT_FALSE(allZero(...)) catches a key that was
// never filled in as well as one left at zero.
bool allZero(const std::string& bytes) { return bytes.find_first_not_of('\0') == std::string::npos; }

}  // namespace

TEST(KeyMaterialTest, FirstStartWritesAPairThatOpensslReads) {
    // Fixes the mask so that the public file's mode is predictable: 0666 without 022 is 0644.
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
    EXPECT_EQ(files.binEntries(), kPairAndLock) << "a temporary file was left";
    EXPECT_FALSE(allZero(sessionKeyOf(socket)));
    EXPECT_FALSE(allZero(sessionIVOf(socket)));
    // Would fail if one random draw were used for both the key and the IV.
    EXPECT_NE(sessionKeyOf(socket), sessionIVOf(socket));
}

TEST(KeyMaterialTest, PublicKeyFileFollowsTheUmaskAndThePrivateOneNever) {
    for (mode_t mask : {mode_t(022), mode_t(027), mode_t(002), mode_t(077)}) {
        // std::to_string prints decimal, so mask 022 appears in the trace as 18 and 077 as 63.
        SCOPED_TRACE("umask " + std::to_string(mask));
        // Declared ahead of the files and the socket, so the mask is in force for everything this
        // round creates and is put back when the round ends.
        UmaskScope scope(mask);
        KeyFiles files;
        TCPSocket socket;
        files.initKeys(socket);
        // 0666 less the mask: 022 gives 0644, 027 gives 0640, 002 gives 0664 and 077 gives 0600.
        // The private file stays at 0600 under all four.
        EXPECT_EQ(modeOf(files.publicPath), 0666u & ~mask);
        EXPECT_EQ(modeOf(files.privatePath), 0600u);
    }
}

TEST(KeyMaterialTest, SecondStartReusesTheFilesAndDrawsANewSessionKey) {
    KeyFiles files;
    TCPSocket first;
    files.initKeys(first);
    // The bytes are taken before the second start, because that start could rewrite the files and
    // a later read would then compare them with themselves.
    const std::string publicDer = readFile(files.publicPath);
    const std::string privateDer = readFile(files.privatePath);

    TCPSocket second;
    files.initKeys(second);
    EXPECT_EQ(readFile(files.publicPath), publicDer);
    EXPECT_EQ(readFile(files.privatePath), privateDer);
    EXPECT_EQ(second.getPublicKey()->GetModulus(), first.getPublicKey()->GetModulus());
    EXPECT_EQ(second.getPrivateKey()->GetPrivateExponent(), first.getPrivateKey()->GetPrivateExponent());
    // The pair lasts across starts but the session key must not: reusing it would let two runs
    // encrypt under the same key and IV.
    EXPECT_NE(sessionKeyOf(second), sessionKeyOf(first));
    EXPECT_NE(sessionIVOf(second), sessionIVOf(first));
}

// Stores pair in both files, as a program that made it would have.
void storePair(const KeyFiles& files, const CryptoPP::InvertibleRSAFunction& pair) {
    CryptoPP::RSAFunction publicKey;
    // The public half is built from the pair's own modulus and exponent, so the two files always
    // agree with each other. A start that refuses such a pair must do so for another reason.
    publicKey.Initialize(pair.GetModulus(), pair.GetPublicExponent());
    TCPSocket::saveKey(files.privatePath, &pair);
    TCPSocket::saveKey(files.publicPath, &publicKey);
}

// The private key with one of its numbers changed.
CryptoPP::InvertibleRSAFunction alteredPrivateKey(const CryptoPP::InvertibleRSAFunction& k,
                                                  const CryptoPP::Integer& publicExponent,
                                                  const CryptoPP::Integer& privateExponent) {
    CryptoPP::InvertibleRSAFunction altered;
    // This Initialize takes the eight numbers as they are given and does not check that they fit
    // together, which is what allows an inconsistent key to be built. Besides the two exponents
    // passed in, everything is copied from k.
    altered.Initialize(k.GetModulus(), publicExponent, privateExponent, k.GetPrime1(), k.GetPrime2(),
                       k.GetModPrime1PrivateExponent(), k.GetModPrime2PrivateExponent(),
                       k.GetMultiplicativeInverseOfPrime2ModPrime1());
    return altered;
}

// A stored pair that cannot be used is replaced: a new pair, both files
// written again, whichever of them was at fault. The files that were there
// are set aside with their bytes, and one line says why.
TEST(KeyMaterialTest, UnusableStoredPairIsSetAsideAndReplaced) {
    // The reason is a function and not a string because it may contain a path, and the paths exist
    // only once the loop has made the case's own KeyFiles.
    struct Case {
        const char* what;
        std::function<void(const KeyFiles&, TCPSocket& original)> damage;
        std::function<std::string(const KeyFiles&)> reason;
    };
    // Owner-only, so that only the content is at fault.
    auto overwrite = [](const std::string& path, const std::string& content) {
        ::unlink(path.c_str());
        // The file was unlinked just before, so this creates a new one. Its mode of 0600 matters
        // for the count of notices: a file open to others would bring a second line about
        // tightening, and the test demands exactly one.
        writeFile(path, content);
        ::chmod(path.c_str(), 0600);
    };
    // The inner lambda captures what by value, since the parameter is gone by the time the case
    // runs.
    auto publicFile = [](const std::string& what) {
        return [what](const KeyFiles& f) { return f.publicPath + what; };
    };
    auto privateFile = [](const std::string& what) {
        return [what](const KeyFiles& f) { return f.privatePath + what; };
    };
    // For reasons that name no file. The KeyFiles argument is ignored and is there so that all
    // reasons have the same signature.
    auto saying = [](const std::string& why) { return [why](const KeyFiles&) { return why; }; };
    const std::string notOwn = "the public key is not the private key's own";
    const std::vector<Case> cases = {
        {"private file missing", [](const KeyFiles& f, TCPSocket&) { ::unlink(f.privatePath.c_str()); },
         privateFile(" is missing")},
        {"public file garbage",
         [&](const KeyFiles& f, TCPSocket&) { overwrite(f.publicPath, "not a key at all"); },
         publicFile(" is not a public key")},
        {"private file garbage",
         [&](const KeyFiles& f, TCPSocket&) { overwrite(f.privatePath, "not a key"); },
         privateFile(" is not a private key")},
        {"public file empty", [&](const KeyFiles& f, TCPSocket&) { overwrite(f.publicPath, ""); },
         publicFile(" is not a public key")},
        {"private file cut short",
         [&](const KeyFiles& f, TCPSocket&) {
             // A 1024-bit private key takes more than 600 bytes of DER, so after 200 the outer
             // length promises more than the file holds.
             overwrite(f.privatePath, readFile(f.privatePath).substr(0, 200));
         },
         privateFile(" is not a private key")},
        {"files swapped",
         [&](const KeyFiles& f, TCPSocket&) {
             // Kept in memory first, because the next line destroys the public file. Both files
             // end up wrong, and the expected reason names the public one.
             std::string publicDer = readFile(f.publicPath);
             overwrite(f.publicPath, readFile(f.privatePath));
             overwrite(f.privatePath, publicDer);
         },
         publicFile(" is not a public key")},
        {"public key of another pair",
         [&](const KeyFiles& f, TCPSocket&) {
             // This key is perfectly good by itself, so nothing but the comparison with the
             // private key can reveal it.
             TCPSocket other;
             other.generateKeyPair();
             overwrite(f.publicPath, derOf(*other.getPublicKey()));
         },
         saying(notOwn)},
        {"public key with an even modulus",
         [&](const KeyFiles& f, TCPSocket& original) {
             CryptoPP::RSAFunction even;
             // An RSA modulus is a product of two odd primes and so odd; adding 1 makes it even
             // while the key still decodes.
             even.Initialize(original.getPublicKey()->GetModulus() + 1, 17);
             overwrite(f.publicPath, derOf(even));
         },
         saying(notOwn)},
        {"public key with exponent 1",
         [&](const KeyFiles& f, TCPSocket& original) {
             CryptoPP::RSAFunction weak;
             // With exponent 1 the RSA step returns its input unchanged. The private key still
             // says 17, so the mismatch between the two files is the reason given, unlike in the
             // case further down where both say 1.
             weak.Initialize(original.getPublicKey()->GetModulus(), 1);
             overwrite(f.publicPath, derOf(weak));
         },
         saying(notOwn)},
        {"a 512-bit pair", [](const KeyFiles& f, TCPSocket&) { storePair(f, freshKeyPair(512)); },
         saying("the modulus has 512 bits, not 1024")},
        {"a 2048-bit pair", [](const KeyFiles& f, TCPSocket&) { storePair(f, freshKeyPair(2048)); },
         saying("the modulus has 2048 bits, not 1024")},
        {"both keys with exponent 1",
         [&](const KeyFiles& f, TCPSocket& original) {
             const CryptoPP::InvertibleRSAFunction& k = *original.getPrivateKey();
             // Both files now agree on exponent 1, so the comparison between them passes. The
             // private exponent still belongs to 17, yet the expected line speaks of the public
             // exponent, so that check has to come before the full key check.
             storePair(f, alteredPrivateKey(k, 1, k.GetPrivateExponent()));
         },
         saying("the public exponent is 1, not 17")},
        {"a pair with exponent 65537",
         [](const KeyFiles& f, TCPSocket&) {
             // Generated whole and consistent at the right size; the exponent is its only
             // departure from what is accepted.
             CryptoPP::AutoSeededRandomPool rng;
             CryptoPP::InvertibleRSAFunction pair;
             pair.Initialize(rng, 1024, CryptoPP::Integer(65537));
             storePair(f, pair);
         },
         saying("the public exponent is 65537, not 17")},
        {"private key whose exponents do not match",
         [&](const KeyFiles& f, TCPSocket& original) {
             const CryptoPP::InvertibleRSAFunction& k = *original.getPrivateKey();
             CryptoPP::InvertibleRSAFunction broken =
                 alteredPrivateKey(k, k.GetPublicExponent(), k.GetPrivateExponent() + 2);
             CryptoPP::AutoSeededRandomPool rng;
             // These two establish the premise of the case: the key is refused for its exponents
             // and not for its modulus. An ASSERT inside this lambda leaves the lambda only, and
             // the test goes on.
             ASSERT_TRUE(broken.GetModulus().IsOdd());
             ASSERT_FALSE(broken.Validate(rng, 1)) << "the damaged key must fail validation";
             overwrite(f.privatePath, derOf(broken));
         },
         saying("the private key fails the key check")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeyFiles files;
        TCPSocket original;
        files.initKeys(original);
        c.damage(files, original);
        // A multiset holds the bytes without regard to names and would count two equal files
        // twice. With the private file missing it holds one entry, so exactly one file may be set
        // aside.
        std::multiset<std::string> damaged;
        for (const std::string& path : {files.publicPath, files.privatePath})
            if (exists(path)) damaged.insert(readFile(path));
        // A missing file is recorded as an empty string, so the later EXPECT_NE also proves that
        // the file has been created.
        const std::string publicBefore = exists(files.publicPath) ? readFile(files.publicPath) : "";
        const std::string privateBefore = exists(files.privatePath) ? readFile(files.privatePath) : "";

        TCPSocket restarted;
        std::vector<std::string> notices;
        EXPECT_NO_THROW(notices = files.initKeysTelling(restarted));
        // Holds even where just one file was damaged: the intact half must not be kept, since the
        // pair is replaced as a whole.
        EXPECT_NE(restarted.getPublicKey()->GetModulus(), original.getPublicKey()->GetModulus())
            << "the unusable pair was kept";
        EXPECT_NE(readFile(files.publicPath), publicBefore);
        EXPECT_NE(readFile(files.privatePath), privateBefore);
        expectOpensslReadsThePair(files);
        expectHoldsTheFilesPair(restarted, files);
        EXPECT_EQ(modeOf(files.privatePath), 0600u);

        std::multiset<std::string> keptAside;
        std::string names;
        // Rebuilds the tail of the notice: full paths in name order with " and " between them, or
        // a single path when one file was set aside.
        for (const auto& [name, bytes] : files.setAside()) {
            keptAside.insert(bytes);
            names += (names.empty() ? "" : " and ") + files.dir.file("bin/" + name);
        }
        EXPECT_EQ(keptAside, damaged) << "the unusable files were not kept as they were";
        // ASSERT because the next line indexes the first notice. A failure here ends the whole
        // test, so the remaining cases are not run.
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0], loglines::unusablePairSetAside(c.reason(files)) + names);
    }
}

// The public key is part of the private one: a lone private key that is
// usable gets it back, with a line, and keeps its pair.
TEST(KeyMaterialTest, ALonePrivateKeyGivesItsPublicKeyBack) {
    KeyFiles files;
    TCPSocket original;
    files.initKeys(original);
    const std::string publicDer = readFile(files.publicPath);
    // Only the public file goes; the private one keeps its bytes and its mode, so the single
    // expected line is about the missing file.
    ASSERT_EQ(::unlink(files.publicPath.c_str()), 0);
    TCPSocket restarted;
    const std::vector<std::string> notices = files.initKeysTelling(restarted);
    EXPECT_EQ(notices, std::vector<std::string>{"TCP: Public key file " + files.publicPath +
                                                " was missing; written again from " + files.privatePath});
    EXPECT_EQ(restarted.getPublicKey()->GetModulus(), original.getPublicKey()->GetModulus());
    // Modulus and exponent are both contained in the private key and DER has one encoding for
    // them, so the restored file must match byte for byte.
    EXPECT_EQ(readFile(files.publicPath), publicDer);
    EXPECT_TRUE(files.setAside().empty());
}

// A key file that is there but cannot be read is not a missing one: the
// start fails with the reason, and nothing is set aside or made.
TEST(KeyMaterialTest, AKeyFileThatCannotBeReadEndsTheStartAndChangesNothing) {
    // The reason is the system's own error text, which has to appear at the end of the message.
    struct Case {
        const char* what;
        bool privateFile;
        std::function<void(const std::string& path)> spoil;
        const char* reason;
    };
    auto directory = [](const std::string& path) {
        ::unlink(path.c_str());
        // The name exists and can be opened, but reading it as a file fails. Mode 0700 gives
        // others no access, so there is nothing to tighten either.
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    };
    auto danglingLink = [](const std::string& path) {
        ::unlink(path.c_str());
        // The target is never created. Opening the path then fails with the same error as a file
        // that is absent, so a start that went by the error alone would take this for a missing
        // key and make a new pair.
        ASSERT_EQ(::symlink((path + ".gone").c_str(), path.c_str()), 0);
    };
    const std::vector<Case> cases = {
        {"the private key a directory", true, directory, "Is a directory"},
        {"the public key a directory", false, directory, "Is a directory"},
        {"the private key a link to nothing", true, danglingLink, "No such file or directory"},
        {"the public key a link to nothing", false, danglingLink, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeyFiles files;
        TCPSocket original;
        files.initKeys(original);
        const std::string spoilt = c.privateFile ? files.privatePath : files.publicPath;
        c.spoil(spoilt);
        // Taken after the spoiling, so it includes the directory or link itself and the lock file
        // from the first start.
        const std::set<std::string> before = files.binEntries();
        TCPSocket restarted;
        // Stays empty if nothing is thrown, which then fails the comparison below. An exception of
        // another type is not caught and fails the test too.
        std::string failure;
        try {
            files.initKeys(restarted);
        } catch (const SocketException& error) {
            failure = error.getMessage();
        }
        EXPECT_EQ(failure, "TCP: Could not read key file " + spoilt + ": " + c.reason);
        EXPECT_EQ(files.binEntries(), before) << "a file was set aside or made";
    }
}

// Set-aside files are never overwritten: a second unusable pair in the same
// second gets names of its own.
TEST(KeyMaterialTest, EachUnusablePairIsSetAsideUnderNamesOfItsOwn) {
    KeyFiles files;
    for (int i = 0; i < 3; ++i) {
        // Overwrites the public file that the round before left, while that round's private key
        // stays usable.
        writeFile(files.publicPath, "garbage " + std::to_string(i));
        TCPSocket socket;
        files.initKeys(socket);
    }
    std::multiset<std::string> kept;
    for (const auto& [name, bytes] : files.setAside()) kept.insert(bytes);
    // The first start found no private key file; the later two found the
    // private key of the start before.
    EXPECT_EQ(kept.size(), 5u);
    EXPECT_EQ(kept.count("garbage 0"), 1u);
    EXPECT_EQ(kept.count("garbage 1"), 1u);
    EXPECT_EQ(kept.count("garbage 2"), 1u);
}

// A key file that others may change, or the private key one they may even
// read, is tightened before the pair is used, with one line that says so:
// the private key becomes owner-only, the public key loses others' right to
// write it and nothing else. A file already as tight is left as it is, and
// the pair itself is kept either way.
TEST(KeyMaterialTest, KeyFilesOpenToOthersAreTightenedAndUsed) {
    enum class Which { privateKey, publicKey };
    struct Case {
        Which file;
        mode_t mode;
        const char* told;  // then made now; nullptr: left alone
        const char* now;
    };
    // Any permission for group or others brings the private key to 0600, while the public key
    // loses just the 022 bits: 0664 and 0646 become 0644, 0620 becomes 0600, 0777 becomes 0755.
    // Private 0400 is stricter than 0600 and must not be widened to it.
    const std::vector<Case> cases = {
        {Which::privateKey, 0644, "0644", "0600"}, {Which::privateKey, 0640, "0640", "0600"},
        {Which::privateKey, 0604, "0604", "0600"}, {Which::privateKey, 0660, "0660", "0600"},
        {Which::privateKey, 0602, "0602", "0600"}, {Which::privateKey, 0600, nullptr, ""},
        {Which::privateKey, 0400, nullptr, ""},    {Which::publicKey, 0664, "0664", "0644"},
        {Which::publicKey, 0646, "0646", "0644"},  {Which::publicKey, 0620, "0620", "0600"},
        {Which::publicKey, 0777, "0777", "0755"},  {Which::publicKey, 0644, nullptr, ""},
        {Which::publicKey, 0640, nullptr, ""},     {Which::publicKey, 0444, nullptr, ""},
    };
    for (const Case& c : cases) {
        const bool privateKey = c.file == Which::privateKey;
        // The mode is printed in decimal here, so 0644 shows as 420.
        SCOPED_TRACE(std::string(privateKey ? "private" : "public") + " key, mode " + std::to_string(c.mode));
        KeyFiles files;
        TCPSocket first;
        files.initKeys(first);
        const std::string& path = privateKey ? files.privatePath : files.publicPath;
        const std::string der = readFile(path);
        // chmod sets the exact mode whatever the umask is, which passing a mode when creating the
        // file would not.
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);

        TCPSocket second;
        const std::vector<std::string> notices = files.initKeysTelling(second);
        EXPECT_EQ(second.getPublicKey()->GetModulus(), first.getPublicKey()->GetModulus());
        EXPECT_EQ(second.getPrivateKey()->GetModulus(), first.getPrivateKey()->GetModulus());
        EXPECT_EQ(readFile(path), der);
        // A null told marks a file already tight enough, which must keep its exact mode and bring
        // no line at all.
        if (c.told == nullptr) {
            EXPECT_EQ(modeOf(path), c.mode);
            EXPECT_TRUE(notices.empty());
            continue;
        }
        // Base 8 turns the text into the number: "0644" becomes 420, the same value as the literal
        // 0644.
        EXPECT_EQ(modeOf(path), std::stoul(c.now, nullptr, 8));
        // The private key's line needs only the old mode, because the new one is always 0600. For
        // the public key both modes vary and are passed in.
        const std::string line =
            privateKey ? loglines::privateKeyTightened(path, c.told)
                       : "TCP: " + loglines::fileTightened("Public key file " + path, c.told, c.now);
        EXPECT_EQ(notices, std::vector<std::string>{line});
    }
}

// Through a link, the file the key is read from is the one that counts.
TEST(KeyMaterialTest, APrivateKeyReachedThroughALinkIsTightenedAtItsTarget) {
    KeyFiles files;
    TCPSocket first;
    files.initKeys(first);
    // Outside bin/, so the link is the only way from the configured path to the key.
    const std::string target = files.dir.file("kept-private.key");
    ASSERT_EQ(::rename(files.privatePath.c_str(), target.c_str()), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    ASSERT_EQ(::symlink(target.c_str(), files.privatePath.c_str()), 0);

    TCPSocket second;
    const std::vector<std::string> notices = files.initKeysTelling(second);
    // The line names the path the socket was given, the link, although the mode that changes is
    // the target's.
    EXPECT_EQ(notices, std::vector<std::string>{loglines::privateKeyTightened(files.privatePath, "0644")});
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(second.getPrivateKey()->GetModulus(), first.getPrivateKey()->GetModulus());
}

// Programs that set up one pair at the same moment wait for each other, so
// all of them end up with the pair that is in the files. Threads of one
// process take the lock like separate programs do.
TEST(KeyMaterialTest, SimultaneousStartsShareOnePair) {
    for (const char* start : {"first start", "replacing an unusable pair"}) {
        SCOPED_TRACE(start);
        KeyFiles files;
        // A public file with no private one beside it makes an unusable pair, so whichever thread
        // gets the lock first has to replace it, and the others must then accept the new pair
        // instead of replacing it again.
        if (std::string(start) != "first start") writeFile(files.publicPath, "garbage");
        constexpr int kStarts = 8;
        std::vector<std::unique_ptr<TCPSocket>> sockets;
        // All the sockets exist before the first thread starts. The threads hold references to the
        // vector's elements, which growing the vector would invalidate.
        for (int i = 0; i < kStarts; ++i) sockets.push_back(std::make_unique<TCPSocket>());
        std::vector<std::thread> threads;
        // An exception leaving initKeys here would end the whole test program, because nothing in
        // the thread catches it.
        for (auto& socket : sockets) threads.emplace_back([&files, &socket] { files.initKeys(*socket); });
        // All starts must be over before the files are read, or a pair still being replaced could
        // be compared with an older one.
        for (auto& thread : threads) thread.join();

        expectOpensslReadsThePair(files);
        // Two threads that each made a pair would leave at least one socket with a modulus that
        // differs from the file's.
        for (auto& socket : sockets) expectHoldsTheFilesPair(*socket, files);
        std::set<std::string> entries = files.binEntries();
        for (const auto& [name, bytes] : files.setAside()) entries.erase(name);
        EXPECT_EQ(entries, kPairAndLock);
    }
}

// A start that was killed while writing leaves temporary files; the next one
// that holds the lock removes them, whatever process made them.
TEST(KeyMaterialTest, LeftoverTemporaryFilesAreRemoved) {
    KeyFiles files;
    // Names with and without a numbered ending must both be recognised as leftovers of the two key
    // files.
    for (const char* name :
         {"private.key.tmp", "public.key.tmp", "private.key.tmp.99999-1", "public.key.tmp.1-7"})
        writeFile(files.dir.file(std::string("bin/") + name), "half a key");
    // Has the same kind of ending but belongs to neither key file, so a cleanup that matched on
    // ".tmp." alone would wrongly delete it.
    writeFile(files.dir.file("bin/unrelated.tmp.1-1"), "someone else's");
    TCPSocket socket;
    files.initKeys(socket);
    std::set<std::string> expected = kPairAndLock;
    expected.insert("unrelated.tmp.1-1");
    EXPECT_EQ(files.binEntries(), expected);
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
    // A hard link names the same file, not a copy, and goes on naming it when the first name is
    // renamed. Writing the new key in place would therefore show up under this name.
    ASSERT_EQ(::link(files.privatePath.c_str(), oldName.c_str()), 0);

    TCPSocket socket;
    files.initKeys(socket);
    EXPECT_EQ(modeOf(files.privatePath), 0600u);
    EXPECT_EQ(readFile(oldName), "garbage that is world-readable")
        << "the private key was written into the old file";
    // The old file was made owner-only before it was set aside.
    EXPECT_EQ(modeOf(oldName), 0600u);
    // private.old does not contain ".unusable-", so it stays in the set and has to be expected
    // below.
    std::set<std::string> entries = files.binEntries();
    for (const auto& [name, bytes] : files.setAside()) entries.erase(name);
    std::set<std::string> expected = kPairAndLock;
    expected.insert("private.old");
    EXPECT_EQ(entries, expected);
    expectOpensslReadsThePair(files);
}

// A key file that cannot be written is reported with its path, the private
// key file's first, and no half-written pair is left in place of the old one.
TEST(KeyMaterialTest, UnwritableKeyFileIsReported) {
    KeyFiles files;
    // Never created, so opening any path below it for writing fails.
    const std::string missingDir = files.dir.file("nobin");
    struct Case {
        const char* what;
        std::string publicPath;
        std::string privatePath;
        std::string reported;
    };
    // With both paths failing, the private one is reported, which shows that it is tried first.
    // The second case gets past the private file and fails on the public one.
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
        // The two key files were removed just above, so a private key left by the round before
        // cannot be taken for this round's result. The lock file may remain.
        TCPSocket socket;
        EXPECT_EQ(socketErrorOf([&] { socket.initKeys(c.publicPath, c.privatePath); }),
                  loglines::keyFileNotWritten(c.reported));
        // The private key is written first, so a failing private key file
        // leaves no public one behind.
        EXPECT_FALSE(exists(files.publicPath));
        // Only the second case can leave a private key here, and even after a failed start it has
        // to be owner-only.
        if (exists(files.privatePath)) {
            EXPECT_EQ(modeOf(files.privatePath), 0600u);
        }
        // Whatever failed, no temporary file and no public key may remain in bin/.
        for (const std::string& name : files.binEntries())
            EXPECT_TRUE(name == "private.key" || name == "private.key.lock") << name << " left in bin/";
    }
}

namespace {

// Names in bin/ as they came to exist under their final name, in order.
class ArrivalsInDirectory {
public:
    // Non-blocking, so that names() can empty the queue and stop; a blocking read would wait
    // forever once no events were left.
    explicit ArrivalsInDirectory(const std::string& dir) : fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        // A rename reports IN_MOVED_TO and a file written directly under its name reports
        // IN_CLOSE_WRITE, so the order is seen whichever way a file arrives.
        if (fd < 0 || ::inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
            throw std::runtime_error("inotify");
    }
    ~ArrivalsInDirectory() { ::close(fd); }
    ArrivalsInDirectory(const ArrivalsInDirectory&) = delete;
    ArrivalsInDirectory& operator=(const ArrivalsInDirectory&) = delete;

    // Returns what has happened since the last call and uses it up: an event that was read is gone
    // from the queue.
    std::vector<std::string> names() {
        std::vector<std::string> arrived;
        // The kernel fills this with event structures that are read through a cast pointer, so the
        // buffer needs their alignment.
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            // With the queue empty the read returns -1, which is the normal way out of the loop.
            if (n <= 0) break;
            for (char* at = buffer; at < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                if (event->len > 0) arrived.emplace_back(event->name);
                // Events vary in length: a fixed header, then len bytes of name padded with zeros.
                // For "public.key" the 11 bytes with the terminator are padded to 16, so after a
                // 16-byte header the step is 32.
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
    // Must exist before initKeys runs, because inotify reports nothing that happened before the
    // watch was added.
    ArrivalsInDirectory arrivals(files.dir.file("bin"));
    TCPSocket socket;
    files.initKeys(socket);
    std::vector<std::string> names = arrivals.names();
    // Finds the first arrival of the exact name; temporary files and the lock may be in the list
    // too, without affecting the order.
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
    // An existing file with a wider mode, to show that saveKey does not let the new private key
    // inherit 0644.
    writeFile(files.privatePath, "old");
    ASSERT_EQ(::chmod(files.privatePath.c_str(), 0644), 0);

    TCPSocket::saveKey(files.privatePath, socket.getPrivateKey());
    TCPSocket::saveKey(files.publicPath, socket.getPublicKey());
    EXPECT_EQ(modeOf(files.privatePath), 0600u);
    EXPECT_EQ(modeOf(files.publicPath), 0644u);
    expectOpensslReadsThePair(files);

    CryptoPP::RSAFunction loadedPublic;
    CryptoPP::InvertibleRSAFunction loadedPrivate;
    // Loads into empty key objects, so whatever matches afterwards can only have come from the
    // files.
    TCPSocket::loadKey(files.publicPath, &loadedPublic);
    TCPSocket::loadKey(files.privatePath, &loadedPrivate);
    EXPECT_EQ(loadedPublic.GetModulus(), socket.getPublicKey()->GetModulus());
    EXPECT_EQ(loadedPrivate.GetPrivateExponent(), socket.getPrivateKey()->GetPrivateExponent());
    // The primes are checked as well, since a file with just modulus and exponents could satisfy
    // the lines above.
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
    // Level 2 also tests the primes, beyond the arithmetic between the numbers that level 1
    // covers.
    EXPECT_TRUE(privateKey.Validate(rng, 2));

    // Copied before the next call, because privateKey refers to the socket's own key and may not
    // outlive a new pair. The comparison below asks the socket again for the same reason.
    CryptoPP::Integer firstModulus = privateKey.GetModulus();
    socket.generateKeyPair();
    EXPECT_NE(socket.getPrivateKey()->GetModulus(), firstModulus);
}

TEST(KeyMaterialTest, SessionKeyIsDrawnAfreshEachTime) {
    TCPSocket socket;
    socket.generateSessionKey();
    // Copies, taken before the second draw, so that the old values remain to compare with.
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
    // The key and the IV are passed side by side; the next test checks that they are not
    // exchanged.
    connection.adoptKeys(listener.getPublicKey(), listener.getPrivateKey(), listener.getSessionKey(),
                         listener.getSessionIV());

    EXPECT_EQ(connection.getPublicKey()->GetModulus(), listener.getPublicKey()->GetModulus());
    EXPECT_EQ(connection.getPrivateKey()->GetPrivateExponent(),
              listener.getPrivateKey()->GetPrivateExponent());
    EXPECT_EQ(sessionKeyOf(connection), sessionKeyOf(listener));
    EXPECT_EQ(sessionIVOf(connection), sessionIVOf(listener));
    // Equal values at different addresses: the connection owns its keys and does not depend on the
    // listener staying alive.
    EXPECT_NE(connection.getPublicKey(), listener.getPublicKey());
    EXPECT_NE(connection.getSessionKey(), listener.getSessionKey());

    // Copies, not references: changing the listener afterwards leaves the
    // connection as it was.
    const CryptoPP::Integer adoptedModulus = connection.getPublicKey()->GetModulus();
    const std::string adoptedKey = sessionKeyOf(connection), adoptedIV = sessionIVOf(connection);
    // Gives the listener a new pair and session key, so anything still shared would change in the
    // connection too.
    listener.generateKeyPair();
    listener.generateSessionKey();
    EXPECT_EQ(connection.getPublicKey()->GetModulus(), adoptedModulus);
    EXPECT_EQ(connection.getPrivateKey()->GetModulus(), adoptedModulus);
    EXPECT_EQ(sessionKeyOf(connection), adoptedKey);
    EXPECT_EQ(sessionIVOf(connection), adoptedIV);
}

TEST(KeyMaterialTest, AdoptKeysPutsTheKeyAndTheIVInTheirOwnPlaces) {
    // Two fixed 16-byte values that differ from each other and from their own reversals, so a swap
    // or a change of byte order would show.
    const std::string key = fromHex("000102030405060708090a0b0c0d0e0f");
    const std::string iv = fromHex("f0e0d0c0b0a090807060504030201000");
    TCPSocket connection;
    adoptPair(connection, serverKeys(), key, iv);
    EXPECT_EQ(sessionKeyOf(connection), key);
    EXPECT_EQ(sessionIVOf(connection), iv);
}

// What the keys, the RSA steps and the wire decoders tell a user: the fixed
// message, and a reason only where the system gave one. Each case follows a
// failure that left a reason, so a failure without one is seen to clear it.
TEST(KeyMaterialTest, EachFailureOfTheKeysTheRsaStepsAndTheWireCarriesItsMessageAndReason) {
    KeyFiles files;
    const std::string missingDirectory = files.dir.file("no/such/dir/key");
    const std::string directoryKey = files.dir.file("bin/directory.key");
    ASSERT_EQ(::mkdir(directoryKey.c_str(), 0700), 0);
    // Declared outside the table because the actions capture it by reference and run later in the
    // loop.
    TCPSocket keys;
    keys.generateKeyPair();
    struct Case {
        const char* what;
        std::function<void()> action;
        std::string message;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a key saved where there is no directory",
         [&] { TCPSocket::saveKey(missingDirectory, keys.getPublicKey()); },
         "TCP: Could not write key file " + missingDirectory, "No such file or directory"},
        {"a key loaded from no file", [&] { TCPSocket::loadKey(missingDirectory, keys.getPublicKey()); },
         "TCP: Could not read key file " + missingDirectory, ""},
        {"a private key file that is a directory",
         [&] {
             // Here the system's text is already part of the message, so the separate reason must
             // be empty. In the saving case above it is the other way round.
             TCPSocket socket;
             socket.initKeys(files.publicPath, directoryKey);
         },
         "TCP: Could not read key file " + directoryKey + ": Is a directory", ""},
        {"a frame header that is no number", [] { securesocket::wire::PlainFrameHeader(10).take('x'); },
         "TCP: Invalid frame header.", ""},
        {"a frame longer than its limit", [] { securesocket::wire::PlainFrameHeader(5).take('9'); },
         "TCP: Frame too long.", ""},
        {"a block without its padding",
         [] {
             // Filled with zeros, which must be refused as padding. The message speaks of
             // decryption in general and does not say that the padding was at fault.
             const unsigned char block[securesocket::wire::kBlockSize] = {};
             securesocket::wire::padCount(block);
         },
         "TCP: Could not decrypt message.", ""},
        {"a length block that announces no length",
         [] {
             unsigned char block[securesocket::wire::kLengthBlockSize];
             // Every byte holds the block size, which is how a whole block of padding looks. The
             // padding can thus be counted, and the refusal falls on the missing length instead.
             std::fill(std::begin(block), std::end(block), securesocket::wire::kBlockSize);
             securesocket::wire::bodyLengthOf(block);
         },
         "TCP: Invalid message length.", ""},
        {"a session-key plaintext too short", [] { securesocket::wire::sessionKeyFrom("short"); },
         "TCP: Invalid session key block.", ""},
        {"a session key sent before a peer key",
         [] {
             // A new socket has no peer key yet. That is told with the same message as a peer key
             // of the wrong size.
             TCPSocket socket;
             socket.sendSessionKey();
         },
         "TCP: Peer public key is not 1024 bits.", ""},
        {"a TLS key that is no Ed25519 key", [] { securesocket::TlsIdentity::fromPrivateKeyDer("junk"); },
         "TCP: Not an Ed25519 private key.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Leaves a known reason behind on purpose. Without it, an empty reason after the action
        // would not show that the action had cleared anything.
        socketErrorOf([&] { TCPSocket::saveKey(missingDirectory, keys.getPublicKey()); });
        // If the reason was not planted the rest of the case proves nothing, so the test stops
        // here.
        ASSERT_EQ(lastFailureReason(), "No such file or directory");
        EXPECT_EQ(socketErrorOf(c.action), c.message);
        EXPECT_EQ(lastFailureReason(), c.reason);
    }
}

// A public key that is refused is told as false, with the reason beside it.
TEST(KeyMaterialTest, ARefusedPeerKeyAnswersFalseWithItsReason) {
    RawLink link;
    // A well-formed frame with modulus 5 and exponent 17; 5 has 3 bits, far from 1024. It is
    // written before the receiving call, so one thread can play both ends.
    writeBytes(link.peer.get(), securesocket::wire::plainFrame("5. 17."));
    // A refusal is an ordinary answer here and not an exception, so the reason has to be fetched
    // separately.
    EXPECT_FALSE(link.lib.receivePublicKey());
    EXPECT_EQ(lastFailureReason(),
              "the peer's public key is not a 1024-bit key in the protocol's form, or fails the key check");
}
