// SPDX-License-Identifier: MIT
#include "KeyFileCrash.h"

#include <cryptopp/osrng.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "CommandWords.h"
#include "Process.h"
#include "Report.h"
#include "ServerProcess.h"

namespace reliability {

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

// The temporary names below begin with the names of the key files themselves. The mode check
// relies on this prefix, while an exact trigger has to rule it out.
const char* const kPrivateKey = "private.key";
const char* const kPublicKey = "public.key";
// Temporary files are named after their key file, this, and what makes them
// unique.
const char* const kPrivateStaging = "private.key.tmp";
const char* const kPublicStaging = "public.key.tmp";

// Any failure of stat counts as absent, and a symbolic link is followed, so a dangling one does
// not exist here.
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Searching backwards from position 0 can match at the very start alone, so the rest of the text
// is not scanned.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// A trigger names a key file exactly, or the temporary files of one.
bool matchesTrigger(const std::string& name, const std::string& trigger) {
    // A key file must match in full: by prefix, the trigger "private.key" would already fire on
    // "private.key.tmp" plus a suffix. The staging triggers need the prefix, because the unique
    // ending is not known beforehand.
    return name == trigger ||
           ((trigger == kPrivateStaging || trigger == kPublicStaging) && startsWith(name, trigger));
}

// The list is a snapshot that includes "." and "..". A running server may rename or remove an
// entry before the caller looks at it, and a directory that cannot be opened gives an empty list.
std::vector<std::string> entriesOf(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* entries = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(entries)) names.emplace_back(entry->d_name);
        ::closedir(entries);
    }
    return names;
}

bool hasTemporaryFiles(const std::string& directory) {
    for (const std::string& name : entriesOf(directory))
        if (startsWith(name, kPrivateStaging) || startsWith(name, kPublicStaging)) return true;
    return false;
}

// Sleeping alone may overshoot by more than the kill moments can bear, so the last stretch is
// spun. A delay of 5000 us sleeps for about 4000 us and spins until the end time, which was fixed
// before the sleep; a delay of up to 2 ms is spun entirely.
void waitPrecisely(Micros delay) {
    const auto until = Clock::now() + delay;
    if (delay > 2ms) std::this_thread::sleep_for(delay - 1ms);
    while (Clock::now() < until) {
    }
}

// Watches bin/ in a tight loop while the server starts: records every mode
// that a file of the private key shows (the key file, its temporaries, the
// lock, a set-aside copy), and kills the server the moment a trigger file
// appears.
class BinWatch {
public:
    // The thread starts inside the constructor and uses the other members at once. Members are
    // initialised in the order of their declaration, not of this list, so the thread has to stay
    // the last one declared.
    BinWatch(const std::string& bin, pid_t pid, const KillMoment& moment)
        : bin(bin), trigger(moment.trigger), extraDelay(moment.delay), pid(pid), thread([this] {
              watch();
          }) {}
    // A thread that is still joinable when destroyed ends the program, so leaving the scope early
    // must join it too.
    ~BinWatch() { stop(); }
    BinWatch(const BinWatch&) = delete;
    BinWatch& operator=(const BinWatch&) = delete;

    // The join makes the plain counter and list visible to the calling thread. A second call finds
    // nothing to join, so the destructor can follow an explicit stop.
    void stop() {
        stopping = true;
        if (thread.joinable()) thread.join();
    }
    // This flag is atomic and may be polled while the thread runs, unlike the two results below.
    bool fired() const { return killed; }
    long checks() const { return statCalls; }
    const std::vector<std::string>& violations() const { return wrongModes; }

private:
    void checkMode(const std::string& path) {
        struct stat st;
        // The file may have been renamed or removed since the directory was listed, so a failed
        // stat is neither a check nor a violation.
        if (::stat(path.c_str(), &st) != 0) return;
        ++statCalls;
        // The mask keeps the set-id and sticky bits as well as the permissions, so 04600 is wrong
        // just as 0644 is.
        const unsigned mode = st.st_mode & 07777;
        if (mode == 0600) return;
        char text[128];
        std::snprintf(text, sizeof text, "%s seen with mode %04o", path.c_str(), mode);
        // The loop would see one wrong mode thousands of times, so a text equal to the last one is
        // dropped. Two files with wrong modes seen in turn are still added again on each change.
        if (wrongModes.empty() || wrongModes.back() != text) wrongModes.push_back(text);
    }

    void watch() {
        while (!stopping) {
            bool triggered = false;
            for (const std::string& name : entriesOf(bin)) {
                // Modes are checked before the kill below, so the pass that finds the trigger also
                // records the modes at that moment.
                if (startsWith(name, kPrivateKey)) checkMode(bin + "/" + name);
                // An empty trigger leaves the killing to the caller, and the thread then just
                // checks modes.
                triggered = triggered || (!trigger.empty() && matchesTrigger(name, trigger));
            }
            // The trigger file can outlive the server, so the killed flag keeps later passes from
            // signalling again. The loop goes on checking modes until it is stopped.
            if (triggered && !killed) {
                waitPrecisely(extraDelay);
                ::kill(pid, SIGKILL);  // not yet reaped: the caller waits only after stop()
                // Set after the signal, so a caller that sees fired() knows the kill has been
                // sent.
                killed = true;
            }
        }
    }

    const std::string bin;
    const std::string trigger;
    const Micros extraDelay;
    const pid_t pid;
    std::atomic<bool> stopping{false};
    std::atomic<bool> killed{false};
    long statCalls = 0;                   // read only after stop()
    std::vector<std::string> wrongModes;  // read only after stop()
    std::thread thread;
};

// What a kill left in bin/. The state is a label that outcomes are counted under, the problem is
// empty when that state is acceptable, and the bytes let a later census tell whether the pair was
// replaced.
struct Census {
    std::string state;
    std::string problem;
    std::string publicBytes, privateBytes;
};

// Returns the first fault found, or an empty string for a usable pair. Loading comes first, since
// the later checks need both keys.
std::string keyPairProblem(const std::string& publicPath, const std::string& privatePath) {
    CryptoPP::RSAFunction publicKey;
    CryptoPP::InvertibleRSAFunction privateKey;
    try {
        TCPSocket::loadKey(publicPath, &publicKey);
        TCPSocket::loadKey(privatePath, &privateKey);
    } catch (const SocketException& error) {
        return "the pair does not load: " + error.getMessage();
    }
    // The private key carries the modulus and public exponent too, so comparing these two numbers
    // shows whether the files belong together.
    if (publicKey.GetModulus() != privateKey.GetModulus() ||
        publicKey.GetPublicExponent() != privateKey.GetPublicExponent())
        return "the public key file does not match the private key file";
    CryptoPP::AutoSeededRandomPool rng;
    // Level 1 checks that the private numbers agree with each other, for example that the primes
    // multiply to the modulus, without the costlier primality tests of higher levels.
    if (privateKey.GetModulus().BitCount() != 1024 || privateKey.GetPublicExponent() != 17 ||
        !privateKey.Validate(rng, 1))
        return "the pair is not a valid 1024-bit key with exponent 17";
    struct stat st;
    if (::stat(privatePath.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600)
        return "the private key file is not mode 0600";
    return "";
}

// Sorts the directory into one state, testing for untouched seed files first. With a lone public
// key as seed and a kill before the server changed it, the result is "key files as they were" with
// no problem, though the last branch would call the same files a fault.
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
    // Presence is compared as well as content: a seeded file that has gone, or a key file that was
    // not seeded, means the server has begun to change things.
    const bool untouched = hasPublic == (seed.count(kPublicKey) > 0) &&
                           hasPrivate == (seed.count(kPrivateKey) > 0) &&
                           (!hasPublic || seeded(kPublicKey, census.publicBytes)) &&
                           (!hasPrivate || seeded(kPrivateKey, census.privateBytes));
    // Without the test for an empty seed, an empty bin/ would count as untouched instead of having
    // no key files.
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
        // no public key file, sets it aside and makes a new pair.
        census.state = "the new private key alone";
    } else {
        census.state = "a public key alone";
        census.problem = "a public key file without its private key";
    }
    // A leftover is no problem after a kill, but it changes the label. After a restart the label
    // must be exactly "a matching pair", so there it is a failure.
    if (hasTemporaryFiles(bin)) census.state += ", with a leftover .tmp";
    return census;
}

// Starts the server again in the directory a kill left behind; it must come
// up, serve a client and leave a matching pair: the same pair if there was one.
std::string restartProblem(const std::shared_ptr<testsupport::WorkDir>& work, const Census& before) {
    // The server shares ownership of the directory, which therefore outlives it and can still be
    // inspected here.
    ServerProcess server(work);
    if (!server.ready()) {
        std::string printed;
        for (const std::string& line : server.startupLines()) printed += " [" + line + "]";
        return "the next start did not come up:" + printed + " " + server.errors();
    }
    std::string problem;
    try {
        Peer client(server.port());
        if (!client.exchangeKeys() || client.request("hello") != kEchoPrefix + std::string("hello") ||
            client.request(kExitCommand) != kOkReply)
            problem = "the next start could not serve a client";
    } catch (const SocketException& error) {
        problem = "the next start could not serve a client: " + error.getMessage();
    }
    // The empty seed rules out "key files as they were", so even an unchanged pair is judged on
    // its merits.
    Census after = takeCensus(*work, {});
    if (problem.empty() && after.state != "a matching pair")
        problem = "the next start left " + after.state + (after.problem.empty() ? "" : ": " + after.problem);
    // The prefix also accepts a matching pair with a suffix, such as a leftover temporary. A pair
    // that was already usable must come through byte for byte.
    if (problem.empty() && before.problem.empty() && before.state.rfind("a matching pair", 0) == 0 &&
        (after.publicBytes != before.publicBytes || after.privateBytes != before.privateBytes))
        problem = "the next start replaced a matching pair";
    server.interrupt(bounded(10s));
    return problem;
}

// A working directory whose bin/ is another directory's, by a symbolic link.
std::unique_ptr<testsupport::WorkDir> sharingBin(const testsupport::WorkDir& owner) {
    auto home = std::make_unique<testsupport::WorkDir>();
    // A symbolic link cannot be made where a name already exists, so the directory's own bin/ has
    // to go first.
    testsupport::removeTree(home->file("bin"));
    if (::symlink(owner.file("bin").c_str(), home->file("bin").c_str()) != 0) return nullptr;
    return home;
}

struct PairNames {
    std::string publicName, privateName;
};

PairNames namesOf(Program program) {
    if (program == Program::server) return {kPublicKey, kPrivateKey};
    return {"public_client.key", "private_client.key"};
}

// What bin/ holds after a round: one usable pair, the seeded files set aside
// once and no temporaries; empty when it is right.
std::string sharedBinProblem(const std::string& bin, const PairNames& names, bool seeded,
                             std::string& state) {
    std::string problem = keyPairProblem(bin + "/" + names.publicName, bin + "/" + names.privateName);
    int setAside = 0;
    for (const std::string& name : entriesOf(bin))
        if (name.find(".unusable-") != std::string::npos) ++setAside;
    // Just one file is seeded, so a count of 2 would mean that both starters set something aside,
    // and 0 that the bad file was not kept.
    const int expected = seeded ? 1 : 0;
    if (problem.empty() && setAside != expected)
        problem = std::to_string(setAside) + " files set aside, not " + std::to_string(expected);
    if (problem.empty() && hasTemporaryFiles(bin)) problem = "a temporary file was left";
    state = problem.empty() ? "one matching pair" : "broken";
    return problem;
}

// As many bytes of the server's public-key frame, read raw, as expected has:
// the key it holds in memory.
std::string publicKeyFrameOf(int port, const std::string& expected) {
    testsupport::Descriptor connection = testsupport::rawConnect(port, bounded(10s));
    if (!connection) return "";
    return testsupport::readBytes(connection.get(), expected.size(), bounded(10s));
}

std::string expectedKeyFrame(const std::string& publicKeyPath) {
    CryptoPP::RSAFunction key;
    try {
        TCPSocket::loadKey(publicKeyPath, &key);
    } catch (const SocketException&) {
        // The text is deliberately not empty: a failed connection reads as an empty string, and
        // the two would otherwise compare equal and pass.
        return "<no public key>";
    }
    // Rebuilding the whole frame from the file's numbers allows a byte-for-byte comparison with
    // what the server sends.
    return testsupport::plainFrame(testsupport::publicKeyMessage(key.GetModulus(), key.GetPublicExponent()));
}

// Once the server listens the pair in bin/ is final: a start after it only
// loads what is there.
std::string servingProblem(testsupport::Process& server, int port, const std::string& publicKeyPath) {
    if (!testsupport::waitUntilListening(server, port, bounded(60s)))
        return "a server did not come up: " + server.stderrText();
    // Read after the wait, because before the server listens the pair may still be changing.
    const std::string expected = expectedKeyFrame(publicKeyPath);
    if (publicKeyFrameOf(port, expected) != expected) return "a server holds another pair than bin/";
    try {
        Peer client(port);
        if (!client.exchangeKeys() || client.request("hello") != kEchoPrefix + std::string("hello") ||
            client.request(kExitCommand) != kOkReply)
            return "a server could not serve a client";
    } catch (const SocketException& error) {
        return "a server could not serve a client: " + error.getMessage();
    }
    return "";
}

// Both servers start; once both listen, each must send the key in bin/ and
// serve a client.
std::vector<std::string> serversTogether(const testsupport::WorkDir& owner, TogetherFigures& figures) {
    // Declared before the processes, so the directories are destroyed after them, in reverse
    // order.
    std::vector<std::unique_ptr<testsupport::WorkDir>> homes;
    std::vector<int> ports;
    for (int i = 0; i < 2; ++i) {
        homes.push_back(sharingBin(owner));
        if (!homes.back()) return {"could not link bin/"};
        ports.push_back(testsupport::freePort());
        homes.back()->writeConfig(ports.back());
    }
    std::vector<std::unique_ptr<testsupport::Process>> servers;
    // All links and configurations are ready by now, so the starts follow each other closely and
    // can compete for the same bin/.
    for (auto& home : homes)
        servers.push_back(std::make_unique<testsupport::Process>(SERVER_BINARY, home->path()));
    std::vector<std::string> problems;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        ++figures.starts;
        // The path goes through the owner, so both servers are compared with the same file. A
        // failure of one does not keep the other from being checked.
        std::string problem = servingProblem(*servers[i], ports[i], owner.file("bin/public.key"));
        if (problem.empty())
            ++figures.served;
        else
            problems.push_back(problem);
    }
    // Both keep running until each has been checked.
    for (auto& server : servers) {
        server->signal(SIGINT);
        server->wait(bounded(10s));
    }
    return problems;
}

// Both clients start and are served by one server, each typing one line.
std::vector<std::string> clientsTogether(const testsupport::WorkDir& owner, ServerProcess& server,
                                         TogetherFigures& figures) {
#ifndef CLIENT_BINARY
    (void)owner, (void)server, (void)figures;
    // Reported as a problem, so a build without the client fails instead of passing with nothing
    // tested.
    return {"the client was not built"};
#else
    std::vector<std::unique_ptr<testsupport::WorkDir>> homes;
    std::vector<std::unique_ptr<testsupport::Process>> clients;
    for (int i = 0; i < 2; ++i) {
        homes.push_back(sharingBin(owner));
        if (!homes.back()) return {"could not link bin/"};
    }
    // Both clients are launched before either gets input, which lets their starts overlap.
    for (auto& home : homes)
        clients.push_back(std::make_unique<testsupport::Process>(CLIENT_BINARY, home->path()));
    for (auto& client : clients) {
        // The first line says where to connect and the second is the message. Closing the input
        // afterwards marks the end of the typing.
        client->write("127.0.0.1 " + std::to_string(server.port()) + "\nhello\n");
        client->closeStdin();
    }
    std::vector<std::string> problems;
    for (auto& client : clients) {
        ++figures.starts;
        const auto status = client->wait(bounded(60s));
        const std::string output = client->readToEnd(bounded(2s));
        // Success takes both a zero exit status and the echoed line, as a client could exit
        // cleanly without having been served.
        if (status == std::optional<int>(0) &&
            output.find(std::string("Received: ") + kEchoPrefix + "hello\n") != std::string::npos)
            ++figures.served;
        else
            problems.push_back("a client failed: " + output + client->stderrText());
    }
    return problems;
#endif
}

}  // namespace

// Completes a sentence that begins with "killed": "after 1500 us" for a plain delay, or "200 us
// after bin/private.key appeared" for a trigger.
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

namespace {

// Takes a copy, since sorting reorders it. For an even count it picks the upper middle: 10, 20,
// 30, 40 gives 30. No times at all give zero.
Micros medianOf(std::vector<Micros> times) {
    if (times.empty()) return Micros(0);
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Every thread's time on a CPU so far, those that ended included.
std::optional<Micros> cpuTimeOf(pid_t pid) {
    // The process must not have been reaped yet, or its clock can no longer be found.
    clockid_t clock{};
    timespec used{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0) return std::nullopt;
    // Seconds and nanoseconds are added before rounding down: 1 s and 500999 ns give 1000500 us.
    return std::chrono::duration_cast<Micros>(std::chrono::seconds(used.tv_sec) +
                                              std::chrono::nanoseconds(used.tv_nsec));
}

}  // namespace

StartTimes measureFirstStartTimes(int starts) {
    std::vector<Micros> walls;
    std::vector<Micros> cpus;
    for (int i = 0; i < starts; ++i) {
        // A new directory for each start, so no pair from the previous one is there to be loaded.
        testsupport::WorkDir work;
        const int port = testsupport::freePort();
        work.writeConfig(port);
        const auto begun = Clock::now();
        testsupport::Process server(SERVER_BINARY, work.path());
        if (testsupport::waitUntilListening(server, port, bounded(60s))) {
            walls.push_back(std::chrono::duration_cast<Micros>(Clock::now() - begun));
            // Read before the interrupt, while the process exists and has done little beyond
            // starting. A start that never listens adds to neither list.
            if (const std::optional<Micros> cpu = cpuTimeOf(server.pid())) cpus.push_back(*cpu);
        }
        server.signal(SIGINT);
        server.wait(bounded(10s));
    }
    // The two medians are taken separately and may come from different starts. CPU time adds up
    // over threads, so it can even exceed the wall time.
    const StartTimes median{medianOf(walls), medianOf(cpus)};
    printLine("[figures] a full first start takes " + std::to_string(median.wall.count()) + " us, " +
              std::to_string(median.cpu.count()) + " us of it on a CPU");
    return median;
}

Micros measureFirstStart(int starts) { return measureFirstStartTimes(starts).wall; }

// Repeats the list as a whole, so A and B over two rounds become A, B, A, B.
void CrashPlan::add(const std::vector<KillMoment>& more, int rounds) {
    for (int round = 0; round < rounds; ++round) moments.insert(moments.end(), more.begin(), more.end());
}

// Both ends are included, giving steps + 1 moments: 1000 us in 3 steps gives 0, 333, 666 and 1000.
// Multiplying before dividing keeps the last one exact. The number of steps must not be 0, as the
// first pass divides by it.
std::vector<KillMoment> delaySweep(Micros through, int steps) {
    std::vector<KillMoment> moments;
    for (int i = 0; i <= steps; ++i) moments.push_back({through * i / steps, ""});
    return moments;
}

// Pairs each of the four triggers with each delay, so two delays give eight moments.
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
        // The seed must be in place before the server starts, as it stands for what an earlier run
        // left.
        for (const auto& [name, bytes] : plan.seedFiles)
            testsupport::writeFile(work->file("bin/" + name), bytes);
        const int port = testsupport::freePort();
        work->writeConfig(port);

        std::vector<std::string> wrongModes;
        {
            testsupport::Process server(SERVER_BINARY, work->path());
            // Declared after the process, so on leaving the block the watch is joined before the
            // process object goes.
            BinWatch watch(work->file("bin"), server.pid(), moment);
            if (moment.trigger.empty()) {
                waitPrecisely(moment.delay);
            } else {
                // Until the trigger fires, or the start is over without it: the
                // server listens. It is not reaped here, since the watch kills
                // it by its pid.
                const auto deadline = Clock::now() + bounded(10s);
                // Listening also ends the wait, because a trigger may not appear in a given start;
                // the kill below then hits a server that is already up.
                while (!watch.fired() && Clock::now() < deadline &&
                       !testsupport::listensOn(server.pid(), port))
                    std::this_thread::sleep_for(1ms);
            }
            // The order matters. Once the process is reaped its pid may be given to another, so
            // the thread that signals that pid must have ended before the wait. If it is in its
            // extra delay, the join lets it finish and kill first.
            watch.stop();
            // This is the kill for plain delays and for triggers that did not fire. After a kill
            // by the watch it changes nothing, as the process is not reaped yet.
            server.signal(SIGKILL);
            server.wait(bounded(10s));
            figures.modeChecks += watch.checks();
            wrongModes = watch.violations();
        }
        ++figures.kills;
        figures.modeViolations += static_cast<int>(wrongModes.size());

        // Taken once the process is gone and before any restart, which would alter the very files
        // being judged.
        Census census = takeCensus(*work, plan.seedFiles);
        ++figures.states[census.state];
        std::string problem = census.problem;
        // Mode violations, a bad state and a failed restart are joined with "; ", so one kill
        // yields at most one entry in the list.
        for (const auto& wrong : wrongModes) problem += (problem.empty() ? "" : "; ") + wrong;
        if (plan.restartAfterEachKill) {
            std::string restart = restartProblem(work, census);
            if (restart.empty())
                ++figures.restartsServed;
            else
                problem += (problem.empty() ? "" : "; ") + restart;
        }
        if (!problem.empty())
            figures.problems.push_back("killed " + moment.describe() + ": left " + census.state + ": " +
                                       problem);
    }
    return figures;
}

std::string TogetherFigures::summary() const {
    std::ostringstream text;
    text << starts << " starts, " << served << " of them served;";
    for (const auto& [state, count] : states) text << " " << state << ": " << count << ";";
    return text.str();
}

TogetherFigures startTogether(Program program, int rounds) {
    TogetherFigures figures;
    std::unique_ptr<ServerProcess> server;
    // One server serves the clients of all rounds, in a directory apart from the bin/ they share.
    if (program == Program::client) server = std::make_unique<ServerProcess>();
    if (server && !server->ready()) {
        figures.problems.push_back("the clients' server did not come up");
        return figures;
    }
    const PairNames names = namesOf(program);
    for (int round = 0; round < rounds; ++round) {
        testsupport::WorkDir owner;
        // Odd rounds begin with an unusable public key and no private key, even ones with neither,
        // so at least two rounds are needed to cover both cases.
        const bool seeded = round % 2 == 1;
        if (seeded) testsupport::writeFile(owner.file("bin/" + names.publicName), "not a key");
        std::vector<std::string> problems = program == Program::server
                                                ? serversTogether(owner, figures)
                                                : clientsTogether(owner, *server, figures);
        std::string state;
        // By now the programs have been waited for, so the directory is judged as they left it.
        std::string binProblem = sharedBinProblem(owner.file("bin"), names, seeded, state);
        ++figures.states[state];
        if (!binProblem.empty()) problems.push_back(binProblem);
        for (const std::string& problem : problems)
            figures.problems.push_back("round " + std::to_string(round) + (seeded ? " (unusable pair)" : "") +
                                       ": " + problem);
    }
    if (server) server->interrupt(bounded(10s));
    return figures;
}

void expectOnePairShared(const std::string& what, const TogetherFigures& figures) {
    printLine("[figures] " + what + ": " + figures.summary());
    for (const auto& problem : figures.problems) ADD_FAILURE() << problem;
    // A run that started nothing has no problems to list, and would otherwise pass.
    EXPECT_GT(figures.starts, 0);
}

void expectCrashSafe(const std::string& what, const CrashFigures& figures) {
    printLine("[figures] " + what + ": " + figures.summary());
    // These failures are not fatal, so one run reports every problem in the list.
    for (const auto& problem : figures.problems) ADD_FAILURE() << problem;
    EXPECT_EQ(figures.modeViolations, 0);
}

}  // namespace reliability
