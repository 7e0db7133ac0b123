// SPDX-License-Identifier: MIT
// Key-file crash safety: the server killed with SIGKILL at many moments of
// its first start, and while it replaces a key file it cannot use. Each kill
// must leave no key files or a pair that loads and matches, the private key
// must never be seen with a mode other than 0600, and the next start must
// come up and serve a client.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "KeyFileCrash.h"
#include "LogLines.h"
#include "Process.h"

namespace {

using namespace reliability;
using Micros = std::chrono::microseconds;

// The DER public key file of a pair that is not the one the server will make.
std::string foreignPublicKeyFile() {
    testsupport::WorkDir scratch;
    CryptoPP::InvertibleRSAFunction pair = freshKeyPair(1024);
    CryptoPP::RSAFunction publicKey;
    publicKey.Initialize(pair.GetModulus(), pair.GetPublicExponent());
    TCPSocket::saveKey(scratch.file("bin/public.key"), &publicKey);
    return testsupport::readFile(scratch.file("bin/public.key"));
}

}  // namespace

TEST(KeyFileCrash, FirstStartKilledAtAnyMomentLeavesNoKeysOrAMatchingPair) {
    const Micros start = measureFirstStart(5);
    ASSERT_GT(start.count(), 0) << "the server never came up";

    CrashPlan plan;
    plan.add(delaySweep(start * 5 / 4, scaled(40)));
    plan.add(fileTriggers({Micros(0), Micros(50), Micros(200)}));
    expectCrashSafe("first start", runCrashPlan(plan));
}

// Only the public key file of another pair is there, so the start makes a new
// pair and replaces that file. Killed between the two renames, the start
// leaves the new private key beside the old public key: both load and pass
// validation on their own, so the next start would take them as its pair.
TEST(KeyFileCrash, StartReplacingALonePublicKeyKilledAtAnyMomentLeavesAUsablePair) {
    CrashPlan plan;
    plan.seedFiles["public.key"] = foreignPublicKeyFile();
    plan.add(fileTriggers({Micros(0), Micros(100)}), scaled(5));
    expectCrashSafe("replacing a lone public key", runCrashPlan(plan));
}

// Two programs starting together in one bin/ must end with one matching pair
// that both of them use, whether bin/ was empty or held an unusable pair.
TEST(KeyFileCrash, ProgramsStartingTogetherInOneBinShareOnePair) {
    expectOnePairShared("servers started in pairs", startTogether(Program::server, scaled(20)));
    expectOnePairShared("clients started in pairs", startTogether(Program::client, scaled(20)));
}

namespace {

// A private key file open to everyone beside the public key of another pair.
void seedLooseMismatchedPair(const testsupport::WorkDir& work, const std::string& publicName,
                             const std::string& privateName) {
    CryptoPP::InvertibleRSAFunction own = freshKeyPair(1024);
    CryptoPP::InvertibleRSAFunction other = freshKeyPair(1024);
    CryptoPP::RSAFunction otherPublic;
    otherPublic.Initialize(other.GetModulus(), other.GetPublicExponent());
    TCPSocket::saveKey(work.file("bin/" + privateName), &own);
    TCPSocket::saveKey(work.file("bin/" + publicName), &otherPublic);
    ::chmod(work.file("bin/" + privateName).c_str(), 0644);
}

// The two lines a start tells about such a pair, as patterns: the set-aside
// names end in a time stamp.
void expectToldAboutLooseMismatchedPair(const std::vector<std::string>& lines, const std::string& publicName,
                                        const std::string& privateName) {
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], testsupport::loglines::privateKeyTightened("bin/" + privateName, "0644"));
    const std::string told =
        testsupport::loglines::unusablePairSetAside("the public key is not the private key's own") + "bin/" +
        privateName + ".unusable-";
    EXPECT_EQ(lines[1].rfind(told, 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(" and bin/" + publicName + ".unusable-"), std::string::npos) << lines[1];
}

}  // namespace

// The server logs what it did about stored keys before it listens; the client
// writes the same lines to its standard error, so its console stays as it was.
TEST(KeyFileCrash, BothProgramsTellWhatTheyDidWithUnfitStoredKeys) {
    {
        testsupport::WorkDir work;
        work.writeConfig(testsupport::freePort());
        seedLooseMismatchedPair(work, "public.key", "private.key");
        testsupport::Process server(SERVER_BINARY, work.path());
        std::vector<std::string> lines;
        ASSERT_TRUE(server.readLinesUntil(testsupport::loglines::threadsFreed(0), lines, bounded(60s)))
            << server.stderrText();
        expectToldAboutLooseMismatchedPair(lines, "public.key", "private.key");
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_TRUE(testsupport::loglines::isReplayRecordStart(lines[2])) << lines[2];
        server.signal(SIGINT);
        server.wait(bounded(10s));
    }
#ifdef CLIENT_BINARY
    {
        testsupport::WorkDir work;
        seedLooseMismatchedPair(work, "public_client.key", "private_client.key");
        testsupport::Process client(CLIENT_BINARY, work.path());
        client.closeStdin();
        EXPECT_EQ(client.wait(bounded(60s)), std::optional<int>(255));
        EXPECT_EQ(client.readToEnd(bounded(2s)), "Created socket\nHostname: No host and port given\n");
        expectToldAboutLooseMismatchedPair(testsupport::linesOf(client.stderrText()), "public_client.key",
                                           "private_client.key");
    }
#endif
}
