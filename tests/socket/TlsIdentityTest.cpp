// SPDX-License-Identifier: MIT
// The TLS identity: its Ed25519 pair in two DER files under the rules of
// every key pair, its fingerprint and its certificate, each read back by the
// openssl command line, which knows nothing of the library.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Internal.h"
#include "LogLines.h"
#include "PeerCrypto.h"
#include "Process.h"
#include "TlsIdentity.h"
#include "TlsPeers.h"

using namespace securesocket;
using testsupport::readFile;
using testsupport::writeFile;
namespace loglines = testsupport::loglines;

namespace {

// A pair of key file paths in a directory of its own, with no keys until a test loads or writes
// them. The directory has to be declared before the paths, since members are initialised in that
// order and the paths are made from it.
struct TlsKeyFiles {
    testsupport::WorkDir dir;
    std::string publicPath = dir.file("bin/tls_public.key");
    std::string privatePath = dir.file("bin/tls_private.key");

    // Each call stands for one start on the same files: the first finds nothing and makes a pair,
    // later ones meet what the test left there. Notices are added to the vector, or dropped when
    // none is given.
    TlsIdentity load(std::vector<std::string>* notices = nullptr) const {
        return TlsIdentity::fromKeyFiles(publicPath, privatePath, [notices](const std::string& line) {
            if (notices != nullptr) notices->push_back(line);
        });
    }
    // Gives bare file names, sorted, so that a whole listing can be compared at once. The bin
    // directory must exist, or the iterator throws.
    std::set<std::string> binEntries() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.file("bin")))
            names.insert(entry.path().filename().string());
        return names;
    }
    // Finds the files by the mark in their names and keeps their bytes. The order of the map is
    // also the order in which the names are joined for the expected notice.
    std::map<std::string, std::string> setAside() const {
        std::map<std::string, std::string> files;
        for (const std::string& name : binEntries())
            if (name.find(".unusable-") != std::string::npos) files[name] = readFile(dir.file("bin/" + name));
        return files;
    }
};

// The lock file stays behind after a load and so belongs to a clean listing. Any further name is a
// temporary file or one set aside.
const std::set<std::string> kPairAndLock = {"tls_private.key", "tls_private.key.lock", "tls_public.key"};

// Drops the file type and keeps the permission bits, with setuid, setgid and sticky among them. A
// path that cannot be examined gives 0, which matches none of the modes the tests expect.
mode_t modeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A run that fails is recorded but does not stop the caller, which goes on with whatever the tool
// printed.
std::string opensslOut(const std::vector<std::string>& args, const std::string& input = "") {
    const sockettest::ToolResult result = sockettest::openssl(args, input);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

// What every pair the library writes must be, as openssl reads it: an
// Ed25519 key in exactly one PKCS #8 PrivateKeyInfo, and the public file
// exactly its SubjectPublicKeyInfo.
void expectOpensslReadsThePair(const TlsKeyFiles& files) {
    const std::string text =
        opensslOut({"pkey", "-inform", "DER", "-in", files.privatePath, "-noout", "-text"});
    EXPECT_NE(text.find("ED25519 Private-Key:"), std::string::npos) << text;
    // Written anew by openssl, the key comes out as that one structure alone, so trailing bytes or
    // another encoding in the file would show as a difference.
    EXPECT_EQ(opensslOut({"pkcs8", "-topk8", "-nocrypt", "-inform", "DER", "-in", files.privatePath,
                          "-outform", "DER"}),
              readFile(files.privatePath))
        << "the private key file is not exactly one PKCS #8 PrivateKeyInfo";
    EXPECT_EQ(opensslOut({"pkey", "-inform", "DER", "-in", files.privatePath, "-pubout", "-outform", "DER"}),
              readFile(files.publicPath))
        << "the public key file is not the private key's own";
}

// The certificate stays the caller's; only the memory BIO is made and freed here.
std::string pemOf(X509* certificate) {
    BIO* memory = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(memory, certificate);
    char* data = nullptr;
    const long size = BIO_get_mem_data(memory, &data);
    // BIO_get_mem_data lends a pointer into the BIO's own buffer, so the bytes are copied before
    // the BIO is freed.
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(memory);
    return pem;
}

}  // namespace

TEST(TlsIdentityTest, TheFingerprintIsTheOneOpensslGivesForThePublicKeyFile) {
    // Each round makes a fresh pair in a new directory, so the match does not hang on one lucky
    // key.
    for (int start = 0; start < 3; ++start) {
        TlsKeyFiles files;
        const TlsIdentity identity = files.load();
        EXPECT_TRUE(isFingerprintText(identity.fingerprint())) << identity.fingerprint();
        EXPECT_EQ(identity.fingerprint(), tlstest::opensslFingerprintOfDer(files.publicPath));
        EXPECT_EQ(identity.publicKeyDer(), readFile(files.publicPath));
    }
}

// A key that openssl made, in its own files, is taken as it is: the same
// fingerprint, and the certificate made from it carries that key.
TEST(TlsIdentityTest, AKeyOpensslMadeIsTakenWithItsFingerprintAndCertificate) {
    TlsKeyFiles files;
    opensslOut({"genpkey", "-algorithm", "ed25519", "-outform", "DER", "-out", files.privatePath});
    opensslOut({"pkey", "-inform", "DER", "-in", files.privatePath, "-pubout", "-outform", "DER", "-out",
                files.publicPath});
    // Kept to show that loading leaves the file as it was. The mode set next matters too: a
    // private key open to others brings a notice, and this test expects none.
    const std::string privateDer = readFile(files.privatePath);
    ::chmod(files.privatePath.c_str(), 0600);
    std::vector<std::string> notices;
    const TlsIdentity identity = files.load(&notices);
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(readFile(files.privatePath), privateDer);
    EXPECT_EQ(identity.fingerprint(), tlstest::opensslFingerprintOfDer(files.publicPath));

    const std::string certificate = files.dir.file("cert.pem");
    writeFile(certificate, pemOf(identity.certificate()));
    EXPECT_EQ(tlstest::opensslFingerprintOfPem(certificate, true), identity.fingerprint());
    const std::string text = opensslOut({"x509", "-in", certificate, "-noout", "-text"});
    EXPECT_NE(text.find("Signature Algorithm: ED25519"), std::string::npos) << text;
    EXPECT_NE(text.find("Version: 3"), std::string::npos) << text;
    // Named after its identity; openssl quotes a name with a "+" in it.
    const std::string subject =
        opensslOut({"x509", "-in", certificate, "-noout", "-subject", "-nameopt", "sep_multiline"});
    // The sep_multiline option puts each field of the name on its own line, indented by four
    // blanks. Comparing the whole output also shows that the common name is the only field.
    EXPECT_EQ(subject, "subject=\n    CN=" + identity.fingerprint() + "\n");
    // Self-signed, and the signature holds.
    const sockettest::ToolResult verified = sockettest::openssl(
        {"verify", "-check_ss_sig", "-partial_chain", "-CAfile", certificate, certificate});
    // With -partial_chain the certificate may serve as its own trust anchor, and -check_ss_sig
    // makes openssl verify the signature of a self-signed certificate, which it otherwise leaves
    // out.
    EXPECT_NE(verified.out.find(": OK"), std::string::npos) << verified.out << verified.err;
}

TEST(TlsIdentityTest, AFirstStartWritesAPairThatOpensslReadsAndALaterOneKeepsIt) {
    // Under 022 a file asked for with 0666 comes out as 0644, so the umask cannot account for a
    // private file of 0600. The umask belongs to the whole process and is put back right after the
    // load.
    const mode_t saved = ::umask(022);
    TlsKeyFiles files;
    const TlsIdentity first = files.load();
    ::umask(saved);
    expectOpensslReadsThePair(files);
    EXPECT_EQ(modeOf(files.privatePath), 0600u);
    EXPECT_EQ(modeOf(files.publicPath), 0644u);
    EXPECT_EQ(files.binEntries(), kPairAndLock) << "a temporary file was left";

    const std::string privateDer = readFile(files.privatePath);
    std::vector<std::string> notices;
    // A second start on the same files has to read the pair and not make another, so the
    // fingerprint and the private bytes stay and no notice comes.
    const TlsIdentity second = files.load(&notices);
    EXPECT_EQ(second.fingerprint(), first.fingerprint());
    EXPECT_EQ(readFile(files.privatePath), privateDer);
    EXPECT_TRUE(notices.empty());
}

// A stored pair that cannot be used is set aside with its bytes and replaced
// by a new one, with one line that says why.
TEST(TlsIdentityTest, AnUnusableStoredPairIsSetAsideAndReplaced) {
    // One way to spoil a good pair. The damage works on the files in place, and the reason is the
    // text the notice must give for it.
    struct Case {
        const char* what;
        std::function<void(const TlsKeyFiles&)> damage;
        std::function<std::string(const TlsKeyFiles&)> reason;
    };
    // Removing the file first means the content goes into a new one. The mode is then set to 0600
    // so that an open private key cannot add a second notice to the one the test expects.
    auto overwrite = [](const std::string& path, const std::string& content) {
        ::unlink(path.c_str());
        writeFile(path, content);
        ::chmod(path.c_str(), 0600);
    };
    // Makes a key of the given kind in a scratch directory and returns its private or public DER,
    // so the files under test change only when the caller overwrites them.
    auto derOf = [](const std::vector<std::string>& genpkey, bool publicHalf) {
        const testsupport::WorkDir scratch;
        const std::string key = scratch.file("key.der");
        std::vector<std::string> args = {"genpkey"};
        args.insert(args.end(), genpkey.begin(), genpkey.end());
        args.insert(args.end(), {"-outform", "DER", "-out", key});
        opensslOut(args);
        if (!publicHalf) return readFile(key);
        return opensslOut({"pkey", "-inform", "DER", "-in", key, "-pubout", "-outform", "DER"});
    };
    const std::vector<std::string> ed25519 = {"-algorithm", "ed25519"};
    const std::vector<std::string> rsa = {"-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:1024"};
    // This helper and the two after it return functions and not text, because the table is built
    // before any case has its directory and its paths. The text is captured by value since the
    // argument is gone by the time the function runs.
    auto publicFile = [](const std::string& what) {
        return [what](const TlsKeyFiles& f) { return f.publicPath + what; };
    };
    auto privateFile = [](const std::string& what) {
        return [what](const TlsKeyFiles& f) { return f.privatePath + what; };
    };
    auto saying = [](const std::string& why) { return [why](const TlsKeyFiles&) { return why; }; };
    const std::string notOwn = "the public key is not the private key's own";
    // The cut at 20 bytes falls inside the key itself: an Ed25519 PrivateKeyInfo has 16 bytes of
    // structure before the 32 bytes of the key, so only four of those are left.
    const std::vector<Case> cases = {
        {"private file missing", [](const TlsKeyFiles& f) { ::unlink(f.privatePath.c_str()); },
         privateFile(" is missing")},
        {"public file garbage", [&](const TlsKeyFiles& f) { overwrite(f.publicPath, "not a key"); },
         publicFile(" is not a public key")},
        {"public file empty", [&](const TlsKeyFiles& f) { overwrite(f.publicPath, ""); },
         publicFile(" is not a public key")},
        {"private file garbage", [&](const TlsKeyFiles& f) { overwrite(f.privatePath, "not a key"); },
         privateFile(" is not a private key")},
        {"private file cut short",
         [&](const TlsKeyFiles& f) { overwrite(f.privatePath, readFile(f.privatePath).substr(0, 20)); },
         privateFile(" is not a private key")},
        {"private file with bytes after the key",
         [&](const TlsKeyFiles& f) { overwrite(f.privatePath, readFile(f.privatePath) + "x"); },
         privateFile(" is not a private key")},
        {"files swapped",
         [&](const TlsKeyFiles& f) {
             // Read before the first overwrite, which would destroy these bytes. Both files then
             // hold the wrong half, and the notice is expected to name the public one.
             const std::string publicDer = readFile(f.publicPath);
             overwrite(f.publicPath, readFile(f.privatePath));
             overwrite(f.privatePath, publicDer);
         },
         publicFile(" is not a public key")},
        {"public key of another pair",
         [&](const TlsKeyFiles& f) { overwrite(f.publicPath, derOf(ed25519, true)); }, saying(notOwn)},
        {"an RSA public key", [&](const TlsKeyFiles& f) { overwrite(f.publicPath, derOf(rsa, true)); },
         saying(notOwn)},
        {"an RSA pair",
         [&](const TlsKeyFiles& f) {
             // The private file has to be replaced first, as the public half is derived from it in
             // the next step. The halves match, so the reason must be the kind of key and not a
             // mismatch.
             overwrite(f.privatePath, derOf(rsa, false));
             overwrite(f.publicPath, opensslOut({"pkey", "-inform", "DER", "-in", f.privatePath, "-pubout",
                                                 "-outform", "DER"}));
         },
         saying("the private key is RSA, not Ed25519")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case, so that damage and files set aside do not add up from one
        // to the next.
        TlsKeyFiles files;
        const TlsIdentity original = files.load();
        c.damage(files);
        // Taken after the damage and before the restart, this is what must turn up set aside. It
        // holds one entry when a case removed a file and two otherwise; a multiset would count
        // equal contents twice.
        std::multiset<std::string> damaged;
        for (const std::string& path : {files.publicPath, files.privatePath})
            if (exists(path)) damaged.insert(readFile(path));

        std::vector<std::string> notices;
        // The statement inside EXPECT_NO_THROW has a scope of its own, so the identity is built
        // into an optional that outlives it. It stays empty if the start throws, and the ASSERT
        // then ends the test before it is used.
        std::optional<TlsIdentity> restarted;
        EXPECT_NO_THROW(restarted.emplace(files.load(&notices)));
        ASSERT_TRUE(restarted);
        EXPECT_NE(restarted->fingerprint(), original.fingerprint()) << "the unusable pair was kept";
        expectOpensslReadsThePair(files);
        EXPECT_EQ(restarted->fingerprint(), tlstest::opensslFingerprintOfDer(files.publicPath));
        EXPECT_EQ(modeOf(files.privatePath), 0600u);

        std::multiset<std::string> keptAside;
        std::string names;
        // Builds the end of the notice along the way: one path alone, or two joined by " and ".
        for (const auto& [name, bytes] : files.setAside()) {
            keptAside.insert(bytes);
            names += (names.empty() ? "" : " and ") + files.dir.file("bin/" + name);
        }
        EXPECT_EQ(keptAside, damaged) << "the unusable files were not kept as they were";
        // An ASSERT, because the next line reads the first notice and there may be none.
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0], loglines::unusablePairSetAside(c.reason(files)) + names);
    }
}

TEST(TlsIdentityTest, ALonePrivateKeyGivesItsPublicKeyBack) {
    TlsKeyFiles files;
    const TlsIdentity original = files.load();
    // The public key follows from the private one, so the file written again must have these same
    // bytes.
    const std::string publicDer = readFile(files.publicPath);
    ASSERT_EQ(::unlink(files.publicPath.c_str()), 0);
    std::vector<std::string> notices;
    const TlsIdentity restarted = files.load(&notices);
    EXPECT_EQ(notices, std::vector<std::string>{"TCP: Public key file " + files.publicPath +
                                                " was missing; written again from " + files.privatePath});
    EXPECT_EQ(restarted.fingerprint(), original.fingerprint());
    EXPECT_EQ(readFile(files.publicPath), publicDer);
    // A missing public file is only written again, whereas a missing private file, as in the test
    // before, costs the pair and the public file is set aside.
    EXPECT_TRUE(files.setAside().empty());
}

// A file that is there but cannot be read ends the start, and one open to
// others is tightened before the key in it is used.
TEST(TlsIdentityTest, KeyFilesThatCannotBeReadEndTheStartAndOpenOnesAreTightened) {
    for (bool privateFile : {true, false}) {
        SCOPED_TRACE(privateFile ? "the private key a directory" : "the public key a directory");
        TlsKeyFiles files;
        files.load();
        // A directory put in the place of the file fails to read whoever runs the test; mode bits
        // would not stop root.
        const std::string& spoilt = privateFile ? files.privatePath : files.publicPath;
        ::unlink(spoilt.c_str());
        ASSERT_EQ(::mkdir(spoilt.c_str(), 0700), 0);
        const std::set<std::string> before = files.binEntries();
        // Stays empty if the load does not throw, so the comparison below fails in that case too.
        std::string failure;
        try {
            files.load();
        } catch (const SocketException& error) {
            failure = error.getMessage();
        }
        EXPECT_EQ(failure, "TCP: Could not read key file " + spoilt + ": Is a directory");
        EXPECT_EQ(files.binEntries(), before) << "a file was set aside or made";
    }
    TlsKeyFiles files;
    const TlsIdentity first = files.load();
    // Opens the private key to others between two starts. The second has to keep the key, name the
    // old mode in its notice and bring the file back to 0600.
    ASSERT_EQ(::chmod(files.privatePath.c_str(), 0644), 0);
    std::vector<std::string> notices;
    EXPECT_EQ(files.load(&notices).fingerprint(), first.fingerprint());
    EXPECT_EQ(notices, std::vector<std::string>{loglines::privateKeyTightened(files.privatePath, "0644")});
    EXPECT_EQ(modeOf(files.privatePath), 0600u);
}

// Starts at the same moment wait for each other's lock and end up with the
// one pair that is in the files.
TEST(TlsIdentityTest, SimultaneousStartsShareOnePair) {
    TlsKeyFiles files;
    constexpr int kStarts = 6;
    // Sized before the first thread starts, so each thread writes only its own element and the
    // vector never moves under them. No lock is needed for that.
    std::vector<std::string> fingerprints(kStarts);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStarts; ++i)
        threads.emplace_back([&files, &fingerprints, i] { fingerprints[i] = files.load().fingerprint(); });
    // All threads must have ended before the stored key and the fingerprints are read.
    for (std::thread& thread : threads) thread.join();
    const std::string stored = tlstest::opensslFingerprintOfDer(files.publicPath);
    // If one start replaced the pair another had already taken, that other fingerprint would no
    // longer match the files.
    for (const std::string& fingerprint : fingerprints) EXPECT_EQ(fingerprint, stored);
    EXPECT_EQ(files.binEntries(), kPairAndLock);
}
