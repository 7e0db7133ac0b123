// SPDX-License-Identifier: MIT
// The key files are plain DER that OpenSSL reads and writes: the files the
// real programs create pass OpenSSL's checks, and key pairs made by OpenSSL
// are used by the real programs as they are.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ClientConsole.h"
#include "LogLines.h"
#include "Pins.h"
#include "ServerProcess.h"

using namespace testsupport;
using namespace testsupport::loglines;

namespace {

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and standard error together
};

// Runs a shell command with a time limit, so that a hanging tool fails the
// test instead of stalling it.
CommandResult run(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(("timeout --kill-after=5 60 " + command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

bool haveOpenssl() { return run("openssl version").status == 0; }

struct KeyPair {
    const char* publicFile;
    const char* privateFile;
};

const KeyPair kServerPair{"bin/public.key", "bin/private.key"};
const KeyPair kClientPair{"bin/public_client.key", "bin/private_client.key"};

// Writes a 1024-bit, exponent-17 pair made by OpenSSL in the programs'
// formats. OpenSSL's own DER output for a private key is the bare PKCS #1
// structure; the programs want it wrapped as PKCS #8, which pkcs8 -topk8 does.
void makeOpensslPair(const WorkDir& dir, const KeyPair& pair) {
    const std::string pemPath = dir.file("generated.pem");
    const std::string privatePath = dir.file(pair.privateFile);
    const std::string publicPath = dir.file(pair.publicFile);
    CommandResult made =
        run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 "
            "-pkeyopt rsa_keygen_pubexp:17 -out " +
            quoted(pemPath));
    ASSERT_EQ(made.status, 0) << made.output;
    CommandResult wrapped = run("openssl pkcs8 -topk8 -nocrypt -in " + quoted(pemPath) +
                                " -outform DER -out " + quoted(privatePath));
    ASSERT_EQ(wrapped.status, 0) << wrapped.output;
    CommandResult extracted =
        run("openssl pkey -in " + quoted(pemPath) + " -pubout -outform DER -out " + quoted(publicPath));
    ASSERT_EQ(extracted.status, 0) << extracted.output;
    ASSERT_EQ(::chmod(privatePath.c_str(), 0600), 0);
    std::remove(pemPath.c_str());
}

// One whole echo session between the real programs in one directory: the
// server starts, the client connects, one line is echoed, the client exits
// with "exit", and the server stops on SIGINT. Both consoles must show exactly
// the expected lines and nothing else, so no key material is printed either.
void runEchoSession(const WorkDir& dir) {
    const int port = freePort();
    ServerProcess running(dir, port);
    Process& server = running.process();
    ASSERT_TRUE(running.ready()) << server.unread() << server.stderrText();

    Process client(CLIENT_BINARY, dir.path());
    client.write(clientconsole::hostAndPort(port) + "interop check\nexit\n");
    EXPECT_EQ(client.wait(), 0) << client.unread() << client.stderrText();
    EXPECT_EQ(client.readToEnd(), clientconsole::echoedOnce("interop check"));

    std::vector<std::string> lines{threadsFreed(0)};  // read while it came up
    EXPECT_TRUE(server.readLinesUntil(terminated(0), lines, 60s)) << server.unread();
    server.signal(SIGINT);
    EXPECT_EQ(server.wait(), 0) << server.stderrText();
    for (const std::string& line : linesOf(server.readToEnd())) lines.push_back(line);

    // The worker's lines and the accept loop's next "Threads freed" line may
    // come in either order; the set of lines is fixed.
    std::vector<std::string> expected{threadsFreed(0), kClientConnected,
                                      threadsFreed(0), received(0, "interop check"),
                                      terminated(0),   kExiting};
    for (const std::string& line : releaseLines(0, 1)) expected.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    // Standard error holds only the client's notice that it met this server
    // for the first time; sanitizer builds report there too.
    EXPECT_EQ(server.stderrText(), "");
    const std::string fingerprint = fingerprintOfKeyFile(dir.file("bin/public.key"));
    EXPECT_EQ(client.stderrText(), firstContactNotice("127.0.0.1", port, fingerprint) + "\n");
    EXPECT_EQ(readFile(dir.file("bin/known_servers")),
              "127.0.0.1 " + std::to_string(port) + " " + fingerprint + "\n");
}

class KeyFileInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveOpenssl()) GTEST_SKIP() << "openssl not installed";
    }
    WorkDir dir;
};

TEST_F(KeyFileInterop, FilesWrittenByTheProgramsPassOpensslChecks) {
    ASSERT_NO_FATAL_FAILURE(runEchoSession(dir));

    for (const KeyPair& pair : {kServerPair, kClientPair}) {
        SCOPED_TRACE(pair.privateFile);
        const std::string privatePath = dir.file(pair.privateFile);
        const std::string publicPath = dir.file(pair.publicFile);

        CommandResult check = run("openssl pkey -inform DER -in " + quoted(privatePath) + " -check -noout");
        EXPECT_EQ(check.status, 0) << check.output;
        CommandResult privateText =
            run("openssl pkey -inform DER -in " + quoted(privatePath) + " -noout -text");
        EXPECT_EQ(privateText.status, 0) << privateText.output;
        EXPECT_NE(privateText.output.find("Private-Key: (1024 bit"), std::string::npos) << privateText.output;
        EXPECT_NE(privateText.output.find("publicExponent: 17 (0x11)"), std::string::npos)
            << privateText.output;

        CommandResult publicText =
            run("openssl pkey -pubin -inform DER -in " + quoted(publicPath) + " -noout -text");
        EXPECT_EQ(publicText.status, 0) << publicText.output;
        EXPECT_NE(publicText.output.find("Public-Key: (1024 bit)"), std::string::npos) << publicText.output;

        // The public key file holds exactly the public half of the private key
        // file, in the same DER bytes that OpenSSL writes for it.
        const std::string derived = dir.file("derived.der");
        CommandResult extracted = run("openssl pkey -inform DER -in " + quoted(privatePath) +
                                      " -pubout -outform DER -out " + quoted(derived));
        ASSERT_EQ(extracted.status, 0) << extracted.output;
        EXPECT_EQ(readFile(derived), readFile(publicPath));

        struct stat info {};
        ASSERT_EQ(::stat(privatePath.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
}

TEST_F(KeyFileInterop, ProgramsUsePairsMadeByOpensslUnchanged) {
    ASSERT_NO_FATAL_FAILURE(makeOpensslPair(dir, kServerPair));
    ASSERT_NO_FATAL_FAILURE(makeOpensslPair(dir, kClientPair));
    std::vector<std::string> before;
    for (const KeyPair& pair : {kServerPair, kClientPair}) {
        before.push_back(readFile(dir.file(pair.publicFile)));
        before.push_back(readFile(dir.file(pair.privateFile)));
    }

    ASSERT_NO_FATAL_FAILURE(runEchoSession(dir));

    // A pair the programs could not use would have been replaced by a new one.
    std::size_t i = 0;
    for (const KeyPair& pair : {kServerPair, kClientPair}) {
        EXPECT_EQ(readFile(dir.file(pair.publicFile)), before[i++]) << pair.publicFile;
        EXPECT_EQ(readFile(dir.file(pair.privateFile)), before[i++]) << pair.privateFile;
    }
}

}  // namespace
