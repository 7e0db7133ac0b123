#include "KeyFileCrash.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <cryptopp/osrng.h>
#include <gtest/gtest.h>

#include "Process.h"
#include "Report.h"
#include "ServerUnderTest.h"

namespace reliability {

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

const char* const kPrivateKey = "private.key";
const char* const kPublicKey = "public.key";
const char* const kPrivateStaging = "private.key.tmp";
const char* const kPublicStaging = "public.key.tmp";

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void waitPrecisely(Micros delay) {
    const auto until = Clock::now() + delay;
    if (delay > 2ms) std::this_thread::sleep_for(delay - 1ms);
    while (Clock::now() < until) {
    }
}

// Watches bin/ in a tight loop while the server starts: records every mode
// that the private key's file or its temporary shows, and kills the server
// the moment a trigger file appears.
class BinWatch {
public:
    BinWatch(const std::string& bin, pid_t pid, const KillMoment& moment)
        : privatePath(bin + "/" + kPrivateKey),
          stagingPath(bin + "/" + kPrivateStaging),
          triggerPath(moment.trigger.empty() ? "" : bin + "/" + moment.trigger),
          extraDelay(moment.delay),
          pid(pid),
          thread([this] { watch(); }) {}
    ~BinWatch() { stop(); }
    BinWatch(const BinWatch&) = delete;
    BinWatch& operator=(const BinWatch&) = delete;

    void stop() {
        stopping = true;
        if (thread.joinable()) thread.join();
    }
    bool fired() const { return killed; }
    long checks() const { return statCalls; }
    const std::vector<std::string>& violations() const { return wrongModes; }

private:
    void checkMode(const std::string& path) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return;
        ++statCalls;
        const unsigned mode = st.st_mode & 07777;
        if (mode == 0600) return;
        char text[128];
        std::snprintf(text, sizeof text, "%s seen with mode %04o", path.c_str(), mode);
        if (wrongModes.empty() || wrongModes.back() != text) wrongModes.push_back(text);
    }

    void watch() {
        while (!stopping) {
            checkMode(privatePath);
            checkMode(stagingPath);
            if (!triggerPath.empty() && !killed && exists(triggerPath)) {
                waitPrecisely(extraDelay);
                ::kill(pid, SIGKILL);  // not yet reaped: the caller waits only after stop()
                killed = true;
            }
        }
    }

    const std::string privatePath;
    const std::string stagingPath;
    const std::string triggerPath;
    const Micros extraDelay;
    const pid_t pid;
    std::atomic<bool> stopping{false};
    std::atomic<bool> killed{false};
    long statCalls = 0;                   // read only after stop()
    std::vector<std::string> wrongModes;  // read only after stop()
    std::thread thread;
};

struct Census {
    std::string state;
    std::string problem;
    std::string publicBytes, privateBytes;
};

std::string keyPairProblem(const std::string& publicPath, const std::string& privatePath) {
    CryptoPP::RSAFunction publicKey;
    CryptoPP::InvertibleRSAFunction privateKey;
    try {
        TCPSocket::loadKey(publicPath, &publicKey);
        TCPSocket::loadKey(privatePath, &privateKey);
    } catch (const SocketException& error) {
        return "the pair does not load: " + error.getMessage();
    }
    if (publicKey.GetModulus() != privateKey.GetModulus() ||
        publicKey.GetPublicExponent() != privateKey.GetPublicExponent())
        return "the public key file does not match the private key file";
    CryptoPP::AutoSeededRandomPool rng;
    if (privateKey.GetModulus().BitCount() != 1024 || privateKey.GetPublicExponent() != 17 ||
        !privateKey.Validate(rng, 1))
        return "the pair is not a valid 1024-bit key with exponent 17";
    struct stat st;
    if (::stat(privatePath.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600)
        return "the private key file is not mode 0600";
    return "";
}

Census takeCensus(const testsupport::WorkDir& work, const std::map<std::string, std::string>& seed) {
    const std::string bin = work.file("bin") + "/";
    const bool hasPrivate = exists(bin + kPrivateKey);
    const bool hasPublic = exists(bin + kPublicKey);
    Census census;
    if (hasPublic) census.publicBytes = testsupport::readFile(bin + kPublicKey);
    if (hasPrivate) census.privateBytes = testsupport::readFile(bin + kPrivateKey);
    auto seeded = [&](const char* name, const std::string& bytes) {
        auto it = seed.find(name);
        return it != seed.end() && it->second == bytes;
    };
    const bool untouched = hasPublic == (seed.count(kPublicKey) > 0) && hasPrivate == (seed.count(kPrivateKey) > 0) &&
                           (!hasPublic || seeded(kPublicKey, census.publicBytes)) &&
                           (!hasPrivate || seeded(kPrivateKey, census.privateBytes));
    if (!seed.empty() && untouched) {
        census.state = "key files as they were";
    } else if (!hasPrivate && !hasPublic) {
        census.state = "no key files";
    } else if (hasPrivate && hasPublic) {
        census.problem = keyPairProblem(bin + kPublicKey, bin + kPrivateKey);
        census.state = census.problem.empty() ? "a matching pair" : "a broken pair";
        if (seeded(kPublicKey, census.publicBytes)) census.state += " (old public key)";
    } else if (hasPrivate) {
        // The private key is renamed into place first; the next start, finding
        // no public key file, replaces it.
        census.state = "the new private key alone";
    } else {
        census.state = "a public key alone";
        census.problem = "a public key file without its private key";
    }
    if (exists(bin + kPrivateStaging) || exists(bin + kPublicStaging)) census.state += ", with a leftover .tmp";
    return census;
}

// Starts the server again in the directory a kill left behind; it must come
// up, serve a client and leave a matching pair: the same pair if there was one.
std::string restartProblem(const std::shared_ptr<testsupport::WorkDir>& work, const Census& before) {
    ServerUnderTest server(work);
    if (!server.ready()) return "the next start did not come up: " + server.errors();
    std::string problem;
    try {
        Peer client(server.port());
        if (!client.exchangeKeys() || client.request("hello") != "You said: hello" || client.request("exit") != "OK")
            problem = "the next start could not serve a client";
    } catch (const SocketException& error) {
        problem = "the next start could not serve a client: " + error.getMessage();
    }
    Census after = takeCensus(*work, {});
    if (problem.empty() && after.state != "a matching pair")
        problem = "the next start left " + after.state + (after.problem.empty() ? "" : ": " + after.problem);
    if (problem.empty() && before.problem.empty() && before.state.rfind("a matching pair", 0) == 0 &&
        (after.publicBytes != before.publicBytes || after.privateBytes != before.privateBytes))
        problem = "the next start replaced a matching pair";
    server.interrupt(bounded(10s));
    return problem;
}

}  // namespace

std::string KillMoment::describe() const {
    std::ostringstream text;
    if (trigger.empty())
        text << "after " << delay.count() << " us";
    else
        text << delay.count() << " us after bin/" << trigger << " appeared";
    return text.str();
}

std::string CrashFigures::summary() const {
    std::ostringstream text;
    text << kills << " kills;";
    for (const auto& [state, count] : states) text << " " << state << ": " << count << ";";
    text << " " << modeChecks << " mode checks of the private key's files, " << modeViolations
         << " with a mode other than 0600; " << restartsServed << " restarts served a client";
    return text.str();
}

Micros measureFirstStart(int starts) {
    std::vector<Micros> times;
    for (int i = 0; i < starts; ++i) {
        testsupport::WorkDir work;
        work.writeConfig(testsupport::freePort());
        const auto begun = Clock::now();
        testsupport::Process server(SERVER_BINARY, work.path());
        if (testsupport::waitUntilListening(server, bounded(60s)))
            times.push_back(std::chrono::duration_cast<Micros>(Clock::now() - begun));
        server.signal(SIGINT);
        server.wait(bounded(10s));
    }
    if (times.empty()) return Micros(0);
    std::sort(times.begin(), times.end());
    const Micros median = times[times.size() / 2];
    printLine("[figures] a full first start takes " + std::to_string(median.count()) + " us");
    return median;
}

void CrashPlan::add(const std::vector<KillMoment>& more, int rounds) {
    for (int round = 0; round < rounds; ++round) moments.insert(moments.end(), more.begin(), more.end());
}

std::vector<KillMoment> delaySweep(Micros through, int steps) {
    std::vector<KillMoment> moments;
    for (int i = 0; i <= steps; ++i) moments.push_back({through * i / steps, ""});
    return moments;
}

std::vector<KillMoment> fileTriggers(const std::vector<Micros>& extraDelays) {
    std::vector<KillMoment> moments;
    for (const char* name : {kPrivateStaging, kPublicStaging, kPrivateKey, kPublicKey})
        for (Micros extra : extraDelays) moments.push_back({extra, name});
    return moments;
}

CrashFigures runCrashPlan(const CrashPlan& plan) {
    CrashFigures figures;
    for (const KillMoment& moment : plan.moments) {
        auto work = std::make_shared<testsupport::WorkDir>();
        for (const auto& [name, bytes] : plan.seedFiles) testsupport::writeFile(work->file("bin/" + name), bytes);
        work->writeConfig(testsupport::freePort());

        std::vector<std::string> wrongModes;
        {
            testsupport::Process server(SERVER_BINARY, work->path());
            BinWatch watch(work->file("bin"), server.pid(), moment);
            if (moment.trigger.empty()) {
                waitPrecisely(moment.delay);
            } else {
                // Until the trigger fires, or the start is over without it.
                const auto deadline = Clock::now() + bounded(10s);
                while (!watch.fired() && Clock::now() < deadline && !server.expect("Threads freed", 1ms)) {
                }
            }
            watch.stop();
            server.signal(SIGKILL);
            server.wait(bounded(10s));
            figures.modeChecks += watch.checks();
            wrongModes = watch.violations();
        }
        ++figures.kills;
        figures.modeViolations += static_cast<int>(wrongModes.size());

        Census census = takeCensus(*work, plan.seedFiles);
        ++figures.states[census.state];
        std::string problem = census.problem;
        for (const auto& wrong : wrongModes) problem += (problem.empty() ? "" : "; ") + wrong;
        if (plan.restartAfterEachKill) {
            std::string restart = restartProblem(work, census);
            if (restart.empty())
                ++figures.restartsServed;
            else
                problem += (problem.empty() ? "" : "; ") + restart;
        }
        if (!problem.empty()) figures.problems.push_back("killed " + moment.describe() + ": left " + census.state +
                                                         ": " + problem);
    }
    return figures;
}

void expectCrashSafe(const std::string& what, const CrashFigures& figures) {
    printLine("[figures] " + what + ": " + figures.summary());
    for (const auto& problem : figures.problems) ADD_FAILURE() << problem;
    EXPECT_EQ(figures.modeViolations, 0);
}

}  // namespace reliability
