// Key-file crash safety: the server killed with SIGKILL at many moments of
// its first start, and while it replaces a key file it cannot use. Each kill
// must leave no key files or a pair that loads and matches, the private key
// must never be seen with a mode other than 0600, and the next start must
// come up and serve a client.
#include <gtest/gtest.h>

#include <string>

#include "KeyFileCrash.h"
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
